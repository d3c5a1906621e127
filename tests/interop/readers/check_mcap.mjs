// Reads an MCAP file of point clouds with the MCAP project's own readers and checks it against the .bin
// frames of the same recording: node check_mcap.mjs FILE.mcap BIN_DIR TOPIC FRAME_ID
// Exits 0 when every check passes; otherwise prints what differs and exits 1.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { crc32 } from "@foxglove/crc";
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";
import { decompress } from "fzstd";

const [file, binDir, topic, frameId] = process.argv.slice(2);
const bytes = new Uint8Array(readFileSync(file));
const decompressHandlers = { zstd: (data, size) => decompress(data, new Uint8Array(Number(size))) };
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

// The indexed reader checks the footer, the summary CRC, the summary offsets and, per chunk, the CRC of
// the decompressed records.
const readable = {
  size: async () => BigInt(bytes.byteLength),
  read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
};
const indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers });
check(indexed.dataSectionCrc !== undefined, "DataEnd carries no data section CRC");
check(
  indexed.dataSectionCrc === crc32(bytes.subarray(0, Number(indexed.dataEndOffset))),
  "data section CRC differs",
);
check(indexed.header.profile === "ros2", `profile ${indexed.header.profile}`);
check(indexed.channelsById.size === 1, "one channel");
const channel = [...indexed.channelsById.values()][0];
const schema = indexed.schemasById.get(channel.schemaId);
check(channel.topic === topic, `topic ${channel.topic}`);
check(channel.messageEncoding === "cdr", `message encoding ${channel.messageEncoding}`);
check(schema.name === "sensor_msgs/msg/PointCloud2", `schema ${schema.name}`);
check(schema.encoding === "ros2msg", `schema encoding ${schema.encoding}`);

const reader = new MessageReader(parse(new TextDecoder().decode(schema.data), { ros2: true }));
const binFiles = readdirSync(binDir).filter((n) => n.endsWith(".bin")).sort();
const indexedMessages = [];
for await (const message of indexed.readMessages({ validateCrcs: true })) indexedMessages.push(message);
check(indexedMessages.length === binFiles.length, `${indexedMessages.length} messages, ${binFiles.length} frames`);
check(indexed.statistics?.messageCount === BigInt(binFiles.length), "statistics message count");
check(indexed.chunkIndexes.length > 0 || binFiles.length === 0, "chunk indexes");

// The streaming reader checks every record in file order, CRCs included.
const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
stream.append(bytes);
const streamed = [];
for (let record; (record = stream.nextRecord()); ) {
  if (record.type === "Message") streamed.push(record);
}
check(stream.done(), "the streaming reader did not reach the end magic");
check(streamed.length === indexedMessages.length, "streamed and indexed message counts differ");

indexedMessages.forEach((message, i) => {
  const cloud = reader.readMessage(message.data);
  // This reader generation hands builtin_interfaces/Time out as {sec, nsec}; later ones as {sec, nanosec}.
  const { sec, nanosec, nsec } = cloud.header.stamp;
  const stampNs = BigInt(sec) * 1000000000n + BigInt(nanosec ?? nsec);
  check(message.logTime === message.publishTime, `message ${i}: log and publish time differ`);
  check(stampNs === message.logTime, `message ${i}: header stamp ${stampNs} is not the log time`);
  check(streamed[i].logTime === message.logTime, `message ${i}: streamed log time differs`);
  check(cloud.header.frame_id === frameId, `message ${i}: frame_id ${cloud.header.frame_id}`);
  const names = cloud.fields.map((f) => `${f.name}:${f.offset}:${f.datatype}:${f.count}`).join(",");
  check(names === "x:0:7:1,y:4:7:1,z:8:7:1,intensity:12:7:1", `message ${i}: fields ${names}`);
  check(cloud.height === 1 && cloud.point_step === 16 && !cloud.is_bigendian, `message ${i}: layout`);
  check(cloud.row_step === cloud.width * 16, `message ${i}: row_step`);
  const bin = new Uint8Array(readFileSync(join(binDir, binFiles[i])));
  const data = new Uint8Array(cloud.data);
  check(cloud.width * 16 === bin.byteLength, `message ${i}: ${cloud.width} points, .bin has ${bin.byteLength / 16}`);
  check(Buffer.compare(Buffer.from(data), Buffer.from(bin)) === 0, `message ${i}: points differ from ${binFiles[i]}`);
});

if (failures.length > 0) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`${file}: ${indexedMessages.length} messages equal ${binDir}`);
