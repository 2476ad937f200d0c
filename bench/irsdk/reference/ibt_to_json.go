// Reference for the decode benchmark: a plain Go decoder of a telemetry file
// (encoding/binary and encoding/json from the standard library), doing
// ibt-dump's job: every record, the frame's variables, one JSON object per
// line on standard output.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"math"
	"os"
)

var frameVars = map[string]bool{
	"SessionTick": true, "SessionTime": true, "SessionTimeRemain": true, "SessionNum": true,
	"SessionUniqueID": true, "SessionState": true, "SessionFlags": true, "Lap": true,
	"LapDist": true, "LapDistPct": true, "Speed": true, "RPM": true, "Gear": true,
	"Throttle": true, "Brake": true, "Clutch": true, "SteeringWheelAngle": true,
	"FuelLevel": true, "FuelLevelPct": true, "LatAccel": true, "LongAccel": true,
	"VertAccel": true, "Yaw": true, "Pitch": true, "Roll": true, "YawRate": true,
	"PitchRate": true, "RollRate": true, "TrackTemp": true, "AirTemp": true,
	"CarIdxTrackSurface": true,
}

type field struct {
	name          string
	typ, off, cnt int
}

func value(rec []byte, typ, off int) interface{} {
	le := binary.LittleEndian
	switch typ {
	case 0:
		return string(rec[off : off+1])
	case 1:
		return rec[off] != 0
	case 2:
		return int32(le.Uint32(rec[off:]))
	case 3:
		return le.Uint32(rec[off:])
	case 4:
		return math.Float32frombits(le.Uint32(rec[off:]))
	default:
		return math.Float64frombits(le.Uint64(rec[off:]))
	}
}

func main() {
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
	le := binary.LittleEndian
	numVars := int(int32(le.Uint32(data[24:])))
	varOff := int(int32(le.Uint32(data[28:])))
	bufLen := int(int32(le.Uint32(data[36:])))
	bufOff := int(int32(le.Uint32(data[52:])))
	startDate := int64(le.Uint64(data[112:]))
	records := int(int32(le.Uint32(data[140:])))
	sizes := map[int]int{0: 1, 1: 1, 2: 4, 3: 4, 4: 4, 5: 8}
	var fields []field
	for i := 0; i < numVars; i++ {
		h := data[varOff+i*144:]
		name := string(bytes.TrimRight(h[16:48], "\x00"))
		if j := bytes.IndexByte(h[16:48], 0); j >= 0 {
			name = string(h[16 : 16+j])
		}
		typ := int(int32(le.Uint32(h[0:])))
		if _, ok := sizes[typ]; ok && frameVars[name] {
			fields = append(fields, field{name, typ, int(int32(le.Uint32(h[4:]))), int(int32(le.Uint32(h[8:])))})
		}
	}
	out := bufio.NewWriterSize(os.Stdout, 1<<16)
	defer out.Flush()
	enc := json.NewEncoder(out)
	for r := 0; r < records; r++ {
		base := bufOff + r*bufLen
		if base+bufLen > len(data) {
			break
		}
		rec := data[base : base+bufLen]
		row := map[string]interface{}{"timestamp": startDate}
		for _, f := range fields {
			if f.cnt > 1 {
				list := make([]interface{}, f.cnt)
				for k := range list {
					list[k] = value(rec, f.typ, f.off+k*sizes[f.typ])
				}
				row[f.name] = list
			} else {
				row[f.name] = value(rec, f.typ, f.off)
			}
		}
		if err := enc.Encode(row); err != nil {
			os.Exit(1)
		}
	}
}
