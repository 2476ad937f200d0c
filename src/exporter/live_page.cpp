/*
 * Holds the live page as one embedded string and builds the Server-Sent Events its script reads.
 * RenderLiveEvent turns the newest frame, lap timing and health figures into one JSON event. Small
 * writers append numbers, arrays, sectors and traces straight to the output string. A LiveCursor,
 * one per stream, records what that stream has already sent. The map and the best lap's trace
 * therefore go out only when their version changes, and the current lap's trace goes out only as
 * the points added since the last count. LiveRateHz reads the stream's rate from its query.
 */
#include "exporter/live_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace torvi::exporter {
namespace {

// One page, one column on a phone in portrait and a grid on a desktop. The
// script reads the event stream at the rate the page's own query asks for
// and draws the map and the traces on canvases.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Torvi Live</title>
<style>
*{box-sizing:border-box}
body{background:#0f172a;color:#f8fafc;font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;margin:0;padding:12px}
header{display:flex;justify-content:space-between;align-items:baseline;max-width:1400px;margin:0 auto 12px}
h1{color:#38bdf8;font-size:1.3em;margin:0}
a{color:#38bdf8;text-decoration:none}
#state{font-size:.85em;color:#94a3b8}
#state.on{color:#22c55e}
main{display:grid;gap:12px;grid-template-columns:repeat(auto-fit,minmax(320px,1fr));max-width:1400px;margin:0 auto}
.card{background:#1e293b;border:1px solid #334155;border-radius:12px;padding:12px 16px;min-width:0}
.label{color:#00f2fe;font-size:.75em;font-weight:bold;letter-spacing:.05em;text-transform:uppercase}
.big{font-size:3.2em;font-weight:bold;font-variant-numeric:tabular-nums;line-height:1.1}
.mid{font-size:1.6em;font-weight:bold;font-variant-numeric:tabular-nums}
.row{display:flex;justify-content:space-between;gap:12px;flex-wrap:wrap}
.bar{height:14px;background:#374151;border-radius:7px;overflow:hidden;margin:4px 0 8px}
.bar div{height:100%;width:0}
#thr div{background:#22c55e}#brk div{background:#ef4444}
.ahead{color:#22c55e}.behind{color:#ef4444}.none{color:#94a3b8}
.pb{color:#22c55e}.slower{color:#eab308}.inv{color:#ef4444}
table{width:100%;border-collapse:collapse;font-variant-numeric:tabular-nums}
td,th{text-align:left;padding:4px;border-bottom:1px solid #334155}
canvas{width:100%;height:260px;display:block}
#dbar{position:relative;height:10px;background:#374151;border-radius:5px;margin:6px 0}
#dbar div{position:absolute;top:0;height:100%}
#dbar span{position:absolute;left:50%;top:-2px;width:2px;height:14px;background:#f8fafc}
</style>
</head>
<body>
<header><h1>Torvi Live</h1><span id="state">connecting&hellip;</span><a href="/">status</a></header>
<main>
<section class="card">
<div class="row"><div><div class="label">Speed km/h</div><div class="big" id="speed">0</div></div>
<div><div class="label">Gear</div><div class="big" id="gear">N</div></div>
<div><div class="label">RPM</div><div class="big" id="rpm">0</div></div></div>
<div class="label">Throttle</div><div class="bar" id="thr"><div></div></div>
<div class="label">Brake</div><div class="bar" id="brk"><div></div></div>
</section>
<section class="card">
<div class="row"><div><div class="label">Lap <span id="lapno">-</span></div><div class="mid" id="cur">--:--.---</div></div>
<div><div class="label">Delta</div><div class="big none" id="delta">-.---</div></div></div>
<div id="dbar"><div></div><span></span></div>
<div class="row"><div><div class="label">Last</div><div class="mid" id="last">--:--.---</div></div>
<div><div class="label">Best</div><div class="mid pb" id="best">--:--.---</div></div></div>
<table><thead><tr><th></th><th>This lap</th><th>Best lap</th></tr></thead><tbody id="sectors"></tbody></table>
</section>
<section class="card"><div class="label">Track map</div><canvas id="map"></canvas></section>
<section class="card"><div class="label">Speed by lap distance (this lap over the best)</div><canvas id="trace"></canvas></section>
<section class="card"><div class="label">Laps</div>
<table><thead><tr><th>Lap</th><th>Time</th><th></th></tr></thead><tbody id="laps"></tbody></table></section>
<section class="card"><div class="label">Outputs</div>
<table><tbody><tr><td>Rows stored</td><td id="h-rows">0</td></tr>
<tr><td>Messages published</td><td id="h-pub">0</td></tr>
<tr><td>Frames dropped</td><td id="h-drop">0</td></tr>
<tr><td>Frames spooled</td><td id="h-spool">0</td></tr>
<tr><td>Spool size</td><td id="h-spool-bytes">0 B</td></tr></tbody></table></section>
</main>
<script>
"use strict";
const $=id=>document.getElementById(id);
const fmtLap=s=>{if(s==null||!isFinite(s))return"--:--.---";const ms=Math.round(s*1000),m=Math.floor(ms/60000),r=ms%60000;
const sec=(r/1000).toFixed(3);return m?m+":"+(r<10000?"0":"")+sec:sec;};
const fmtDelta=d=>d==null?"-.---":(d<0?"-":"+")+Math.abs(d).toFixed(3);
let map=null,best=null,tr={p:[],v:[],x:[],y:[]},pct=0;
function setText(id,t){const e=$(id);if(e.textContent!==t)e.textContent=t;}
function bytes(n){const u=["B","KB","MB","GB"];let i=0;while(n>=1000&&i<u.length-1){n/=1000;i++;}return (i?n.toFixed(1):String(n))+" "+u[i];}
function canvas(id){const c=$(id),r=c.getBoundingClientRect(),k=window.devicePixelRatio||1;
if(c.width!==Math.round(r.width*k)||c.height!==Math.round(r.height*k)){c.width=Math.round(r.width*k);c.height=Math.round(r.height*k);}
const g=c.getContext("2d");g.setTransform(k,0,0,k,0,0);g.clearRect(0,0,r.width,r.height);return[g,r.width,r.height];}
function at(path,p){const n=path.p.length;if(!n)return null;let lo=0,hi=n-1;
while(lo<hi){const mid=(lo+hi+1)>>1;if(path.p[mid]<=p)lo=mid;else hi=mid-1;}
const i=lo,j=Math.min(i+1,n-1),f=path.p[j]>path.p[i]?Math.min(Math.max((p-path.p[i])/(path.p[j]-path.p[i]),0),1):0;
return[path.x[i]+(path.x[j]-path.x[i])*f,path.y[i]+(path.y[j]-path.y[i])*f];}
function drawMap(){const[g,w,h]=canvas("map");const path=map&&map.p.length?map:tr;if(path.x.length<2)return;
let x0=Infinity,x1=-Infinity,y0=Infinity,y1=-Infinity;for(let i=0;i<path.x.length;i++){x0=Math.min(x0,path.x[i]);x1=Math.max(x1,path.x[i]);y0=Math.min(y0,path.y[i]);y1=Math.max(y1,path.y[i]);}
const s=Math.min((w-20)/Math.max(x1-x0,1),(h-20)/Math.max(y1-y0,1)),ox=(w-(x1-x0)*s)/2,oy=(h-(y1-y0)*s)/2;
const X=x=>ox+(x-x0)*s,Y=y=>h-oy-(y-y0)*s;
g.strokeStyle="#64748b";g.lineWidth=4;g.lineJoin="round";g.beginPath();
for(let i=0;i<path.x.length;i++){const px=X(path.x[i]),py=Y(path.y[i]);i?g.lineTo(px,py):g.moveTo(px,py);}
if(path===map)g.closePath();g.stroke();
const car=path===map?at(map,pct):[path.x[path.x.length-1],path.y[path.y.length-1]];
if(car){g.fillStyle="#00f2fe";g.beginPath();g.arc(X(car[0]),Y(car[1]),7,0,7);g.fill();}}
function drawTrace(){const[g,w,h]=canvas("trace");let top=50;
for(const t of[best,tr])if(t)for(const v of t.v)top=Math.max(top,v);top*=1.1;
g.strokeStyle="#334155";g.lineWidth=1;g.fillStyle="#94a3b8";g.font="11px sans-serif";
for(let v=0;v<=top;v+=50){const y=h-20-(v/top)*(h-30);g.beginPath();g.moveTo(30,y);g.lineTo(w,y);g.stroke();g.fillText(v,2,y+4);}
const line=(t,c)=>{if(!t||t.p.length<2)return;g.strokeStyle=c;g.lineWidth=2;g.beginPath();
for(let i=0;i<t.p.length;i++){const x=30+t.p[i]*(w-30),y=h-20-(t.v[i]/top)*(h-30);i?g.lineTo(x,y):g.moveTo(x,y);}g.stroke();};
line(best,"#64748b");line(tr,"#00f2fe");}
function sectors(d){const rows=[],n=d.nsec||0;for(let i=0;i<n;i++){const c=d.sec[i],b=d.bsec[i];
rows.push("<tr><td>S"+(i+1)+"</td><td class=\""+(c?(c[1]?"slower":"pb"):"none")+"\">"+(c?c[0].toFixed(3):"--.---")+
"</td><td>"+(b?b[0].toFixed(3):"--.---")+"</td></tr>");}
const html=rows.join("");if($("sectors").dataset.html!==html){$("sectors").dataset.html=html;$("sectors").innerHTML=html;}}
function laps(list){const passes=list.some(l=>l.p>1);
const html=list.map(l=>"<tr data-lap=\""+l.n+"\" data-pass=\""+l.p+"\" data-time=\""+l.t.toFixed(3)+"\" data-valid=\""+(l.v?1:0)+
"\"><td>"+l.n+(passes?" <span class=\"label\">pass "+l.p+"</span>":"")+"</td><td class=\""+(l.v?"":"inv")+"\">"+fmtLap(l.t)+"</td><td>"+(l.v?"":"invalid")+"</td></tr>").join("");
if($("laps").dataset.html!==html){$("laps").dataset.html=html;$("laps").innerHTML=html;}}
function update(d){
setText("speed",Math.round(d.kmh).toString());setText("gear",d.gear<0?"R":d.gear===0?"N":String(d.gear));
setText("rpm",Math.trunc(d.rpm).toString());
$("thr").firstChild.style.width=(Math.min(Math.max(d.thr,0),1)*100)+"%";$("brk").firstChild.style.width=(Math.min(Math.max(d.brk,0),1)*100)+"%";
setText("lapno",String(d.lap));setText("cur",fmtLap(d.cur));setText("last",fmtLap(d.last?d.last.t:null)+(d.last&&!d.last.v?" (invalid)":""));
$("last").className="mid"+(d.last&&!d.last.v?" inv":"");setText("best",fmtLap(d.best));
setText("delta",d.ref===false?"no reference lap yet":fmtDelta(d.delta));$("delta").className=(d.ref===false?"mid ":"big ")+(d.delta==null?"none":d.delta<=0?"ahead":"behind");
const bar=$("dbar").firstChild,f=d.delta==null?0:Math.min(Math.abs(d.delta)/2,1)*50;
bar.style.background=d.delta<=0?"#22c55e":"#ef4444";bar.style.width=f+"%";bar.style.left=(d.delta<=0?50-f:50)+"%";
sectors(d);laps(d.laps||[]);
setText("h-rows",String(d.health[0]));setText("h-pub",String(d.health[1]));setText("h-drop",String(d.health[2]));setText("h-spool",String(d.health[3]));setText("h-spool-bytes",bytes(d.health[4]));
if(d.map){map=d.map.p.length?d.map:null;best=d.best_trace&&d.best_trace.p.length?d.best_trace:null;}
if(d.tr){if(d.tr.from===0)tr={p:[],v:[],x:[],y:[]};for(const k of["p","v","x","y"])tr[k].push(...d.tr[k]);}
pct=d.pct;drawMap();drawTrace();}
const hz=new URLSearchParams(location.search).get("hz")||"10";
const es=new EventSource("/live/events?hz="+encodeURIComponent(hz));
es.onopen=()=>{setText("state","live");$("state").className="on";};
es.onerror=()=>{setText("state","reconnecting");$("state").className="";};
es.onmessage=e=>update(JSON.parse(e.data));
</script>
</body>
</html>
)PAGE";

// A number for the event: fixed decimals, null when not finite.
void num(std::string& out, double v, int precision) {
  // JSON has no form for infinities or NaN, so they become null, which the page's fmtLap and
  // fmtDelta show as dashes.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Fixed notation with `precision` decimals: 12.34567 at 3 gives 12.346, and 7 at 0 gives 7.
  fmt::format_to(std::back_inserter(out), "{:.{}f}", v, precision);
}

// An absent value is written as null, just like a non-finite one, so the page sees the same null
// for both.
void optNum(std::string& out, const std::optional<double>& v, int precision) {
  if (v) {
    num(out, *v, precision);
  } else {
    out += "null";
  }
}

// Writes values from index `from` to the end as a JSON array, each multiplied by scale; a `from`
// at or past the end gives []. For example, {10, 20} with scale 3.6 and precision 1 gives
// [36.0,72.0].
template <class T>
void array(std::string& out, const std::vector<T>& values, size_t from, int precision,
           double scale = 1) {
  out += '[';
  for (size_t i = from; i < values.size(); ++i) {
    if (i > from) out += ',';
    num(out, static_cast<double>(values[i]) * scale, precision);
  }
  out += ']';
}

// Each sector becomes [time,flag], with the flag 1 only for SectorMark::kSlower. The page colours
// a flagged sector as slower and any other as a best. An empty vector gives [], and the page then
// shows dashes in each of its nsec rows.
void sectorArray(std::string& out, const std::vector<telemetry::SectorTime>& sectors) {
  out += '[';
  for (size_t i = 0; i < sectors.size(); ++i) {
    if (i) out += ',';
    out += '[';
    num(out, sectors[i].Time, 3);
    out += sectors[i].Mark == telemetry::SectorMark::kSlower ? ",1]" : ",0]";
  }
  out += ']';
}

// Lap-distance, speed (km/h) and position points from `from` on.
void trace(std::string& out, const telemetry::LapTrace& t, size_t from) {
  // "from" tells the page where these points start: 0 makes it drop its copy first, and any other
  // value makes it append. The arrays must therefore begin right after the points the page already
  // holds.
  out += "{\"from\":";
  out += std::to_string(from);
  out += ",\"p\":";
  array(out, t.Pct, from, 4);
  out += ",\"v\":";
  array(out, t.Speed, from, 1, 3.6);
  out += ",\"x\":";
  array(out, t.X, from, 1);
  out += ",\"y\":";
  array(out, t.Y, from, 1);
  out += '}';
}

}  // namespace

std::string_view LivePage() { return kPage; }

// Walks the &-separated pairs and uses only the first one that starts with "hz=". The value must
// parse whole as an int, or the default is used. Traced: "hz=50" gives 30, "hz=0" and "hz=-3" give
// 1, and "hz=", "hz=5x" and a query with no hz pair give kLiveDefaultHz.
int LiveRateHz(std::string_view query) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The last pair has no '&' after it; npos empties the rest, so the loop ends after this pass.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("hz=")) continue;
    const std::string_view value = pair.substr(3);
    int hz = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), hz);
    if (ec != std::errc() || end != value.data() + value.size()) return kLiveDefaultHz;
    return std::clamp(hz, 1, kLiveMaxHz);
  }
  return kLiveDefaultHz;
}

// Builds the JSON by hand, in the field names the page's update() reads. It starts with "data: "
// and ends with a blank line, so the result is one whole event. The cursor advances whenever an
// event is returned.
std::string RenderLiveEvent(const telemetry::FramePtr& frame, const telemetry::LapTimingPtr& timing,
                            const LiveHealth& health, LiveCursor& cursor) {
  // Comparing the locked weak pointer with the frame tells whether this exact frame was already
  // sent. Once the old frame is freed, lock() gives null, so a new frame is always rendered.
  if (!frame || cursor.lastFrame.lock() == frame) return {};
  cursor.lastFrame = frame;
  const telemetry::Frame& f = *frame;
  // A default-constructed state stands in when timing is null, so every field below can be read
  // without further checks.
  const telemetry::LapTimingState none;
  const telemetry::LapTimingState& t = timing ? *timing : none;
  std::string out = "data: {";
  out.reserve(1024);
  // Numbers and their decimals, in the order the page reads them.
  const std::pair<const char*, std::optional<double>> numbers[] = {
      {"kmh", f.Speed * 3.6f}, {"gear", f.Gear},       {"rpm", f.RPM},
      {"thr", f.Throttle},     {"brk", f.Brake},       {"lap", f.Lap},
      {"pct", f.LapDistPct},   {"cur", t.CurrentTime}, {"delta", t.Delta},
  };
  // Decimals by position in numbers, so both arrays must keep the same length and order. For
  // example, the fourth entry, thr, gets 3 decimals and the sixth, lap, gets 0.
  constexpr int kDecimals[] = {1, 0, 0, 3, 3, 0, 4, 3, 3};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}\":", numbers[i].first);
    optNum(out, numbers[i].second, kDecimals[i]);
  }
  out += ",\"last\":";
  // The last lap is written as {t, v}, or null when there is none.
  if (t.Last) {
    out += "{\"t\":";
    num(out, t.Last->Time, 3);
    // The simulator's time for a lap not seen whole carries no verdict.
    out += t.Last->Valid || t.Last->FromSim ? ",\"v\":true}" : ",\"v\":false}";
  } else {
    out += "null";
  }
  // A false ref makes the page show a note in place of a delta number.
  out += t.NoReference ? ",\"ref\":false" : ",\"ref\":true";
  out += ",\"best\":";
  optNum(out, t.Best ? std::optional(t.Best->Time) : std::nullopt, 3);
  out += ",\"nsec\":";
  // nsec sets how many rows the page's sector table has; sec and bsec may hold fewer, and the rows
  // they lack show dashes.
  out += std::to_string(t.SectorCount);
  out += ",\"sec\":";
  sectorArray(out, t.CurrentSectors);
  out += ",\"bsec\":";
  sectorArray(out, t.Best ? t.Best->Sectors : std::vector<telemetry::SectorTime>{});
  out += ",\"laps\":[";
  // Recent laps are written as {n, p, t, v}; the array stays empty when Recent is null. The page
  // shows pass numbers only if some lap has p above 1.
  if (t.Recent) {
    for (size_t i = 0; i < t.Recent->size(); ++i) {
      const auto& l = (*t.Recent)[i];
      if (i) out += ',';
      fmt::format_to(std::back_inserter(out), "{{\"n\":{},\"p\":{},\"t\":", l.Number, l.Pass);
      num(out, l.Time, 3);
      out += l.Valid ? ",\"v\":true}" : ",\"v\":false}";
    }
  }
  // health is positional: rows stored, messages published, frames dropped, frames spooled and
  // spool bytes, read by the page as health[0] to health[4].
  out += "],\"health\":[";
  num(out, health.rowsStored, 0);
  out += ',';
  num(out, health.messagesPublished, 0);
  out += ',';
  num(out, health.framesDropped, 0);
  out += ',';
  num(out, health.framesSpooled, 0);
  out += ',';
  num(out, health.spoolBytes, 0);
  out += ']';
  // The map and the best lap's trace go out whole, from 0, only when MapVersion differs from what
  // this stream last sent. The cursor starts at the largest uint64_t, so a stream's first event
  // carries them unless the version equals that value. A missing trace goes out as empty arrays,
  // which the page takes as no map or no best trace.
  if (t.MapVersion != cursor.mapVersion) {
    cursor.mapVersion = t.MapVersion;
    out += ",\"map\":";
    trace(out, t.MapTrace ? *t.MapTrace : telemetry::LapTrace{}, 0);
    out += ",\"best_trace\":";
    trace(out, t.BestTrace ? *t.BestTrace : telemetry::LapTrace{}, 0);
  }
  if (t.CurrentTrace) {
    const size_t n = t.CurrentTrace->Pct.size();
    // A new lap, or fewer points than were already sent, resets the count so the whole trace goes
    // out with from 0. Traced: with 40 points sent on lap 5, a trace of 43 is sent from 40 with 3
    // points; lap 6 with 2 points is sent from 0 with both.
    if (t.Lap != cursor.lap || n < cursor.tracePoints) {
      cursor.lap = t.Lap;
      cursor.tracePoints = 0;
    }
    // Nothing new means no "tr" field, except while the count is 0. Then every event carries a
    // trace from 0, even an empty one, which keeps the page's copy cleared.
    if (n > cursor.tracePoints || cursor.tracePoints == 0) {
      out += ",\"tr\":";
      trace(out, *t.CurrentTrace, cursor.tracePoints);
      cursor.tracePoints = n;
    }
  }
  // The blank line ends the event on the stream.
  out += "}\n\n";
  return out;
}

}  // namespace torvi::exporter
