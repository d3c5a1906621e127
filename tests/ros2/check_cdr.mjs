// Decodes the CDR bytes of one PointCloud2 message, as a DDS subscriber received them, with Foxglove's
// ROS 2 message reader and checks them against the frame's .bin and the header the subscriber saw:
// node check_cdr.mjs FIRST.cdr FRAME.bin "FRAME_ID SEC NANOSEC WIDTH"
// Exits 0 when every check passes; otherwise prints what differs and exits 1.
import { readFileSync } from "node:fs";
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";

// sensor_msgs/msg/PointCloud2 and the types it uses, from the ROS 2 message definitions.
const definition = `
std_msgs/Header header
uint32 height
uint32 width
sensor_msgs/PointField[] fields
bool is_bigendian
uint32 point_step
uint32 row_step
uint8[] data
bool is_dense
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
================================================================================
MSG: sensor_msgs/PointField
uint8 INT8    = 1
uint8 UINT8   = 2
uint8 INT16   = 3
uint8 UINT16  = 4
uint8 INT32   = 5
uint8 UINT32  = 6
uint8 FLOAT32 = 7
uint8 FLOAT64 = 8
string name
uint32 offset
uint8  datatype
uint32 count
`;

const [cdrFile, binFile, headerLine] = process.argv.slice(2);
const [frameId, sec, nanosec, width] = headerLine.split(" ");
const message = new MessageReader(parse(definition, { ros2: true })).readMessage(
  new Uint8Array(readFileSync(cdrFile)),
);
const points = new Uint8Array(readFileSync(binFile));
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};
check(message.header.frame_id === frameId, `frame_id ${message.header.frame_id}`);
check(message.header.stamp.sec === Number(sec), `stamp.sec ${message.header.stamp.sec}`);
// The reader hands builtin_interfaces/Time out as its own time type, { sec, nsec }.
check(message.header.stamp.nsec === Number(nanosec), `stamp.nsec ${message.header.stamp.nsec}`);
check(message.height === 1 && message.width === Number(width), `height ${message.height} width ${message.width}`);
check(
  JSON.stringify(message.fields.map((f) => [f.name, f.offset, f.datatype, f.count])) ===
    JSON.stringify([["x", 0, 7, 1], ["y", 4, 7, 1], ["z", 8, 7, 1], ["intensity", 12, 7, 1]]),
  `fields ${JSON.stringify(message.fields)}`,
);
check(message.point_step === 16 && message.row_step === 16 * message.width, "point_step or row_step");
check(message.is_bigendian === false, "is_bigendian");
check(
  message.data.length === points.length && message.data.every((b, i) => b === points[i]),
  "data differs from the frame's .bin",
);
if (failures.length > 0) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`check_cdr: ${cdrFile} decodes to the frame's ${message.width} points`);
