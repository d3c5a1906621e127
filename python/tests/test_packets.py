"""Command packets: bytes in, bytes out, checked against the protocol's worked examples."""

import pytest

import rangix


def test_register_write_packet_layout():
    assert rangix.register_command(rangix.Register.LASER_CTL, [1, 0, 3, 5, 7]) == (0x34, 0x07050301)
    (packet,) = rangix.register_packets(rangix.Register.LASER_CTL, [1, 0, 3, 5, 7])
    assert packet == bytes.fromhex("1100A5A5 DDCCBBAA A3A3B2B2 3400 01030507 A8A7A6A5")


def test_read_request_and_reply():
    (request,) = rangix.read_register_packets(rangix.Register.STATUS_REG)
    assert request == bytes.fromhex("E2E2E2E2 6400 A9A8A3A2")
    reply = bytes.fromhex("E3E3E3E3 6400 78563412 A9A8A3A2")
    assert rangix.parse_read_register_reply(reply) == 0x12345678
    assert rangix.parse_read_register_reply(bytearray(reply)) == 0x12345678
    assert rangix.parse_read_register_reply(memoryview(reply)) == 0x12345678


@pytest.mark.parametrize(
    "reply",
    [b"", bytes.fromhex("E3E3E3E3 6400 78563412 A9A8A3"), bytes.fromhex("E3E3E3E2 6400 78563412 A9A8A3A2"),
     bytes.fromhex("E3E3E3E3 6400 78563412 A9A8A3A3"), bytes.fromhex("E3E3E3E3 6400 78563412 A9A8A3A2 00")],
    ids=["empty", "short", "bad opening", "bad closing", "long"],
)
def test_what_is_not_a_read_reply_raises(reply):
    with pytest.raises(ValueError, match="not a register-read reply"):
        rangix.parse_read_register_reply(reply)


@pytest.mark.parametrize(
    "register, parameters, value",
    [
        (rangix.Register.GALVANO2_ANGLE_INTVL_2, [-1, 0x1234], 0x02340FFF),
        (rangix.Register.TDC_GPX_REG0, [0x12345678, 1], 0x12355678),
        (rangix.Register.GALVANO3_CTL, [0xFFFF, 3], 0x00020000),
        (2, [5], 0),  # an address outside the map writes 0
    ],
)
def test_register_packing(register, parameters, value):
    assert rangix.register_command(register, parameters)[1] == value


def test_view_field_set_from_a_valid_schedule():
    schedule = rangix.IntervalSet(steps=[50, 50, 50, 50], parameters=[-1000, -500, 0, 500, 1000])
    assert schedule.is_valid(frame=10, max_step=1000, max_speed=100000, min_single_angle=5)
    assert schedule.speed == 24000 and schedule.zero_position == 0
    first, second = rangix.view_field_packets(schedule)
    values = [int.from_bytes(first[14 + 10 * i: 18 + 10 * i], "little") for i in range(5)]
    assert values == [0x32323232, 0x0E0C0C18, 0x01F40000, 0x000003E8, 0x00015DC0]
    assert int.from_bytes(second[14:18], "little") == 0x000103E8

    shifted = rangix.IntervalSet(steps=[10] * 4, parameters=[100, 200, 300, 400, 500])
    assert shifted.is_valid(10, 1000, 100000, 5)
    assert (shifted.zero_position, list(shifted.parameters)) == (300, [-200, -100, 0, 100, 200])
    assert not rangix.IntervalSet(steps=[0, 10, 10, 10], parameters=[1, 2, 3, 4, 5]).is_valid(10, 1000, 100000, 5)


def written_values(packets):
    return [int.from_bytes(p[14:18], "little") for p in packets]


@pytest.mark.parametrize(
    "packets, values",
    [
        (lambda: rangix.laser_packets(rangix.LaserParameter(level=10, factor=5, pulse_width=8)), [0x080A0501]),
        (lambda: rangix.scan_mode_packets(rangix.ScanMode.ONE_WAY), [0x07D00401]),
        (lambda: rangix.scan_mode_packets(rangix.ScanMode.TWO_WAY), [0x07D00001]),
        (lambda: rangix.temprature_packets(25), [0x000109C4, 0x000009C4]),
        (lambda: rangix.dac_packets(0x1234), [0x00011234, 0x00001234]),
        (lambda: rangix.dc_and_threshold_packets(0x12, 0x34, 0x56), [0x00563412]),
        (lambda: rangix.time_window_packets(100, 2000), [0x07D00064]),
        (lambda: rangix.echo_number_packets(3000, 2), [120, 1]),  # the first packet's first write
        (lambda: rangix.raw_data_type_packets(rangix.RawDataType.DSP), [1]),
        (lambda: rangix.version_packets(7), [7]),
    ],
    ids=["laser", "one way", "two way", "temperature", "dac", "dc", "time window", "echo", "raw type", "version"],
)
def test_command_sets(packets, values):
    assert written_values(packets()) == values


def test_stop_device_keeps_the_laser_settings():
    lidar = rangix.LidarParameter()
    lidar.laser = rangix.LaserParameter(level=10, factor=5, pulse_width=8)
    (packet,) = rangix.stop_device_packets(lidar)
    assert len(packet) == 32
    assert int.from_bytes(packet[24:28], "little") == 0x080A0500  # laser off, settings kept


def test_galvanometer_table_and_its_limit():
    table, motor = rangix.galvanometer_packets([0x0102, 0x0304], frame=10)
    assert table == bytes.fromhex("E5E5E5E5 0300 0201 0403 A7A7A7A7")
    assert int.from_bytes(motor[14:18], "little") == 0x10000 | (10 * 2 * 12)
    assert len(rangix.galvanometer_packets([0] * 509, frame=1)[0]) == 1028
    with pytest.raises(ValueError, match="Error building galvano packet : oversized"):
        rangix.galvanometer_packets([0] * 510, frame=1)


def test_register_parameters_are_checked():
    with pytest.raises(ValueError, match="at most 5"):
        rangix.register_command(rangix.Register.LASER_CTL, [0] * 6)
    with pytest.raises(ValueError, match="32-bit"):
        rangix.register_command(rangix.Register.LASER_CTL, [1 << 32])
    assert rangix.register_command(rangix.Register.LOGIC_VERSION_NUM, [0xFFFFFFFF])[1] == 0xFFFFFFFF
