#!/usr/bin/env python3
"""Reference for the decode benchmark: a plain Python decoder of a telemetry
file (struct and json from the standard library), doing ibt-dump's job: every
record, the frame's variables, one JSON object per line on standard output."""
import json
import struct
import sys

# The variables a frame carries (CarIdxTrackSurface as a list).
FRAME_VARS = [
    "SessionTick", "SessionTime", "SessionTimeRemain", "SessionNum", "SessionUniqueID",
    "SessionState", "SessionFlags", "Lap", "LapDist", "LapDistPct", "Speed", "RPM", "Gear",
    "Throttle", "Brake", "Clutch", "SteeringWheelAngle", "FuelLevel", "FuelLevelPct",
    "LatAccel", "LongAccel", "VertAccel", "Yaw", "Pitch", "Roll", "YawRate", "PitchRate",
    "RollRate", "TrackTemp", "AirTemp", "CarIdxTrackSurface",
]
TYPES = {0: ("c", 1), 1: ("?", 1), 2: ("i", 4), 3: ("I", 4), 4: ("f", 4), 5: ("d", 8)}


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    (_ver, _status, _tick_rate, _si_update, _si_len, _si_off, num_vars, var_off, _num_buf,
     buf_len) = struct.unpack_from("<10i", data, 0)
    buf_offset = struct.unpack_from("<i", data, 48 + 4)[0]
    start_date, _t0, _t1, _laps, records = struct.unpack_from("<qddii", data, 112)
    fields = []
    for i in range(num_vars):
        vtype, offset, count = struct.unpack_from("<3i", data, var_off + i * 144)
        name = data[var_off + i * 144 + 16:var_off + i * 144 + 48].split(b"\0", 1)[0].decode()
        if name in FRAME_VARS and vtype in TYPES:
            code, size = TYPES[vtype]
            fields.append((name, struct.Struct("<%d%s" % (count, code)), offset, count))
    out = sys.stdout
    for r in range(records):
        base = buf_offset + r * buf_len
        if base + buf_len > len(data):
            break
        row = {"timestamp": start_date}
        for name, st, offset, count in fields:
            values = st.unpack_from(data, base + offset)
            row[name] = list(values) if count > 1 else values[0]
        out.write(json.dumps(row))
        out.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
