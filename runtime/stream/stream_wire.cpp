// The browser stream's wire formats, free of sockets so that they can be fed any bytes.
#include "stream/stream_wire.h"

#include <cstring>

namespace {

// The count must stay between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The
// callers here use 1, 5 and 30.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Folds exactly 64 bytes at p into the running state h. The caller does the cutting into blocks
// and the padding, and blocks must come in message order because each one starts from the state
// the last one left.
void sha1_block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    // Stretches the 16 words of the block to 80. Each new word looks back as far as 16 places,
    // which is why the first 16 have to be filled beforehand.
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        // The rounds go in four groups of twenty, each with its own mixing function and constant:
        // a choice between c and d by the bits of b, a parity, a majority, and the parity again.
        if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
        else f = b ^ c ^ d, k = 0xCA62C1D6;
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        // The assignments run from e back to a so that each variable takes its neighbour's old
        // value. The new a was computed into t beforehand because it needs all five old values.
        e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    // The result is added to the state from before the block, not stored over it. Assigning here
    // would give a different digest.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

// ASCII upper case without a branch on the character.
unsigned upper(unsigned c) {
    // The subtraction is unsigned, so characters below 'a' wrap to huge values and fail the same
    // single comparison as those above 'z'. For 'k', 107 - 97 = 10 gives 1, and 107 - 32 is 75,
    // 'K'. For 'A' it wraps and the character stays as it is.
    unsigned lower = (unsigned)((c - 'a') < 26u);
    return c - (lower << 5);
}

// Case-insensitive search for a fixed ASCII needle.
const char* find_nocase(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (; *hay; hay++) {
        size_t i = 0;
        while (i < n && hay[i] && upper((unsigned char)hay[i]) == upper((unsigned char)needle[i])) i++;
        // A full match returns the place in hay where it starts, so callers add the needle's
        // length themselves to reach what follows.
        if (i == n) return hay;
    }
    return nullptr;
}

}  // namespace

// Hashes the whole blocks straight from the input, then copies the remainder into a local buffer
// where the padding is added. The input is never written to, and an empty message still hashes one
// block made of padding alone.
void sha1_digest(const void* data, size_t n, uint8_t out[20]) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t* p = (const uint8_t*)data;
    size_t left = n;
    for (; left >= 64; left -= 64, p += 64) sha1_block(h, p);
    // Room for two blocks, because the padding may not fit behind the remainder. The zeros set
    // here are the filler between the end marker and the length.
    uint8_t tail[128] = {};
    memcpy(tail, p, left);
    tail[left] = 0x80;
    // The remainder needs 9 more bytes: one for the 0x80 marker and eight for the length. With 55
    // bytes left that makes 64, one block; with 56 it makes 65, so a second block is needed.
    size_t tl = left + 9 <= 64 ? 64 : 128;
    // The length counts the bits of the whole message, not just of the remainder. It goes
    // big-endian into the last eight bytes: 60 bytes are 480 bits, 0x1E0, so the final two bytes
    // become 0x01 and 0xE0.
    uint64_t bits = (uint64_t)n * 8;
    for (int i = 0; i < 8; i++) tail[tl - 1 - i] = (uint8_t)(bits >> (8 * i));
    sha1_block(h, tail);
    if (tl == 128) sha1_block(h, tail + 64);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++) out[4 * i + j] = (uint8_t)(h[i] >> (24 - 8 * j));
}

// Packs three bytes at a time into 24 bits and writes them as four 6-bit indexes into the
// alphabet. The caller's buffer must hold the terminating NUL as well: 20 bytes give seven groups,
// 28 characters, and need 29.
size_t base64_encode(const uint8_t* data, size_t n, char* out) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Bytes beyond the end stay zero in v, so the last index that still carries data is padded
        // with zero bits. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and the text
        // "TQ==".
        uint32_t v = (uint32_t)data[i] << 16;
        if (i + 1 < n) v |= (uint32_t)data[i + 1] << 8;
        if (i + 2 < n) v |= data[i + 2];
        // No mask is needed here, as v never exceeds 24 bits and the shift leaves six.
        out[o++] = k[v >> 18];
        out[o++] = k[(v >> 12) & 63];
        out[o++] = i + 1 < n ? k[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? k[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

// Hashes the key text followed by the protocol's fixed text and encodes the 20 raw digest bytes,
// not their hex form. The browser computes the same value and drops the connection when the two
// differ.
void ws_accept_value(const char* key, char out[29]) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char buf[64 + sizeof guid];
    // The bound matches the room in buf and the longest key ws_parse_request stores, so a key from
    // there is never cut here. A usual 24-character key plus the 36 fixed characters makes 60
    // bytes to hash.
    size_t kl = strnlen(key, 64);
    memcpy(buf, key, kl);
    memcpy(buf + kl, guid, sizeof guid - 1);
    uint8_t d[20];
    sha1_digest(buf, kl + sizeof guid - 1, d);
    base64_encode(d, 20, out);
}

// Searches the text for each item by itself, without splitting it into lines, so header order does
// not matter. An item that is absent leaves its field zero or empty.
void ws_parse_request(const char* req, WsRequest* out) {
    // The copies below stop one short of each array's end and write no NUL of their own. This
    // clearing is what terminates the strings.
    memset(out, 0, sizeof *out);
    out->upgrade = find_nocase(req, "Upgrade: websocket") != nullptr;
    // The first occurrence counts, and the request line comes before all headers, so a code in the
    // address is found first. The value is taken as it stands, without percent-decoding; the
    // host's codes use only letters and digits.
    if (const char* c = strstr(req, "code=")) {
        c += 5;
        size_t i = 0;
        while (i < sizeof out->code - 1 && c[i] && c[i] != ' ' && c[i] != '&') out->code[i] = c[i], i++;
    }
    if (const char* k = find_nocase(req, "Sec-WebSocket-Key:")) {
        // Set as soon as the header's name is found, so the key itself may still be empty.
        out->has_key = 1;
        k += strlen("Sec-WebSocket-Key:");
        while (*k == ' ' || *k == '\t') k++;
        size_t i = 0;
        while (i < sizeof out->key - 1 && k[i] && k[i] != '\r' && k[i] != '\n') out->key[i] = k[i], i++;
    }
    // Only at the start of a header line, never in the request line; the last one is the edge's
    // own when a browser sent one too.
    static const char fwd[] = "\nCf-Connecting-Ip:";
    const char* last = nullptr;
    // Stepping one character past each hit keeps the search from finding the same line again. The
    // loop ends when nothing more is found, with last at the final hit or still null.
    for (const char* f = req; (f = find_nocase(f, fwd)); f++) last = f;
    if (last) {
        // Skips the matched text, including the newline that begins it.
        last += sizeof fwd - 1;
        while (*last == ' ' || *last == '\t') last++;
        size_t i = 0;
        while (i < sizeof out->forwarded - 1 && last[i] && last[i] != ' ' && last[i] != '\t' && last[i] != '\r' &&
               last[i] != '\n')
            out->forwarded[i] = last[i], i++;
    }
}

int ws_code_matches(const char* given, const char* code) {
    // Both texts padded with NULs to one fixed width: the loop's length never depends on them.
    unsigned char a[32] = {}, b[32] = {};
    // At most 31 characters are taken, so the last byte of each array stays NUL and longer texts
    // are compared by their first 31 only.
    memcpy(a, given, strnlen(given, 31));
    memcpy(b, code, strnlen(code, 31));
    // Differences are gathered with OR and looked at only after the loop. Leaving at the first
    // mismatch would let the time taken tell how many leading characters were right.
    unsigned diff = 0;
    for (int i = 0; i < 32; i++) diff |= upper(a[i]) ^ upper(b[i]);
    // An empty access code matches nothing, not even an empty presented code, so a host without a
    // code admits nobody.
    return diff == 0 && b[0] != 0;
}

size_t ws_frame_header(int opcode, uint64_t len, uint8_t out[10]) {
    // The top bit marks a final frame, so each message goes out as one single frame. A binary
    // message, opcode 2, starts with 0x82.
    out[0] = (uint8_t)(0x80 | (opcode & 0x0F));
    // The shortest length form that fits is chosen. In all three, the top bit of the second byte
    // stays clear, which marks the payload as unmasked: 125 bytes take a 2-byte header, 126 take
    // 4.
    if (len <= 125) {
        out[1] = (uint8_t)len;
        return 2;
    }
    if (len <= 65535) {
        // The value 126 announces a 16-bit big-endian length. 300 bytes give 126, 0x01, 0x2C.
        out[1] = 126;
        out[2] = (uint8_t)(len >> 8);
        out[3] = (uint8_t)len;
        return 4;
    }
    // The value 127 announces a 64-bit big-endian length. For 70000 bytes the last three bytes are
    // 0x01, 0x11, 0x70 and the five before them zero.
    out[1] = 127;
    for (int i = 0; i < 8; i++) out[2 + i] = (uint8_t)(len >> (56 - 8 * i));
    return 10;
}

// Reads in wire order: two fixed bytes, the longer length if any, the mask, then the payload. A 0
// can leave the stream in the middle of a frame, so the caller must give the connection up, as
// client_thread does, and not read on.
int ws_read_frame(WsReadFn read, void* ctx, uint8_t* buf, WsFrame* out) {
    uint8_t h[2];
    if (!read(ctx, h, 2)) return 0;
    // The low seven bits are either the length itself or one of the two markers, 126 and 127, for
    // a longer field. The top bit tells whether a mask follows.
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
        uint8_t e[2];
        if (!read(ctx, e, 2)) return 0;
        len = (uint64_t)e[0] << 8 | e[1];
    } else if (len == 127) {
        uint8_t e[8];
        if (!read(ctx, e, 8)) return 0;
        len = 0;
        for (int i = 0; i < 8; i++) len = len << 8 | e[i];
    }
    uint8_t mask[4] = {};
    const int masked = h[1] & 0x80;
    if (masked && !read(ctx, mask, 4)) return 0;
    // Checked on the full 64-bit value, before it is narrowed to size_t and before buf is written.
    // The sender picks this length freely, and buf holds no more than the limit and its NUL.
    if (len > WS_MAX_PAYLOAD) return 0;
    if (len && !read(ctx, buf, (size_t)len)) return 0;
    // The four mask bytes repeat over the payload, and i & 3 picks the one for each position. XOR
    // with the same byte restores what the browser masked.
    if (masked)
        for (size_t i = 0; i < len; i++) buf[i] ^= mask[i & 3];
    // At the largest payload this writes index 8191, the extra byte the caller has to provide.
    // client_thread relies on the NUL when it searches text messages with strstr.
    buf[len] = 0;
    // The raw byte is kept beside the opcode because client_thread tests its bits directly: (b0 &
    // 0x0D) == 0 lets opcodes 0 and 2 through as input.
    out->b0 = h[0];
    out->opcode = h[0] & 0x0F;
    out->len = (size_t)len;
    return 1;
}

int ws_parse_input(const uint8_t* p, size_t n, WsInput* out) {
    // The length is tested first, so an empty message is never read. One type byte, four of
    // buttons and four axes of two bytes make 13; bytes after them are ignored, and on a 0 out is
    // left untouched.
    if (n < 13 || p[0] != 0x11) return 0;
    // Reads a little-endian pair and goes through int16_t so that the sign carries into 32 bits.
    // The bytes 0x01, 0x80 form 0x8001, which becomes -32767 and not 32769.
    auto s16 = [&](int o) { return (int32_t)(int16_t)(uint16_t)(p[o] | p[o + 1] << 8); };
    // Each byte is widened to unsigned before its shift; as a plain int, a fourth byte of 0x80 or
    // more would be shifted into the sign bit.
    out->buttons = (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24;
    out->lx = s16(5), out->ly = s16(7), out->rx = s16(9), out->ry = s16(11);
    return 1;
}

// The page: connects to /ws with its own code, reports its decoders, decodes VP8 with WebCodecs
// onto the canvas, plays Opus when audio is on, and sends the pad, the keyboard and the touch
// controls as input messages every 8 ms.
const char k_html_page[] = R"KEZPAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>KEZ Vantor — Browser Stream</title>
<style>
body{margin:0;background:#111;color:#ddd;font:14px sans-serif;user-select:none;-webkit-user-select:none}
#bar{display:flex;gap:6px;align-items:center;padding:6px;background:#222}
#bar b{margin-right:8px}button{background:#333;color:#ddd;border:1px solid #555;padding:4px 8px}
#stage{position:relative;height:calc(100vh - 70px);display:flex;justify-content:center;align-items:center;touch-action:none}
canvas{max-width:100%;max-height:100%;background:#000}
#hint{padding:4px 8px;color:#888}
#ov{position:absolute;inset:0;display:none}#ov div{position:absolute;width:56px;height:56px;border-radius:28px;
background:#fff3;display:flex;align-items:center;justify-content:center;font-weight:bold}
</style></head><body>
<div id="bar"><b>KEZ Stream</b><button id="rc">Reconnect</button><button id="vw">View: Full</button>
<button id="au">Audio: Off</button><button id="oc">Overlay Controls</button><button id="fs">Fullscreen</button>
<span id="st">Connecting...</span></div>
<div id="stage"><canvas id="cv" width="960" height="540"></canvas><div id="ov">
<div id="stk" style="left:20px;bottom:20px;width:120px;height:120px;border-radius:60px"></div>
<div data-b="2" style="right:130px;bottom:70px">X</div><div data-b="3" style="right:75px;bottom:125px">Y</div>
<div data-b="0" style="right:20px;bottom:70px">A</div><div data-b="1" style="right:75px;bottom:15px">B</div>
<div data-b="6" style="left:20px;top:10px">L</div><div data-b="7" style="right:20px;top:10px">R</div>
<div data-b="11" style="left:45%;top:10px">-</div><div data-b="10" style="left:55%;top:10px">+</div></div></div>
<div id="hint">Controls: Gamepad (automatic) or Keyboard (WASD=Stick, J/K/U/I=A/B/Y/X, Q/E=L/R, Enter=+)</div>
<script>
'use strict';
const $=id=>document.getElementById(id),st=$('st'),cv=$('cv'),cx=cv.getContext('2d');
const code=(new URLSearchParams(location.search).get('code')||'').toUpperCase();
const CODECS=['vp8','avc1.42E01F','av01.0.04M.08'];
const STUN='@KEZ_STUN@';
let ws=null,vdec=null,vcodec=-1,waitKey=true,adec=null,actx=null,audioOn=false,playT=0,view=0,player=0;
let pc=null,inCh=null,held=new Set(),taps={},tstick=[0,0],keys=new Set();
function setSt(t){st.textContent=t}
function mkVdec(c){try{vdec&&vdec.state!=='closed'&&vdec.close()}catch(e){}
 vcodec=c;waitKey=true;vdec=new VideoDecoder({output:drawFrame,error:()=>{setTimeout(()=>{mkVdec(c);
 ws&&ws.readyState===1&&ws.send('{"type":"kf"}')},50)}});
 vdec.configure({codec:CODECS[c],optimizeForLatency:true,colorSpace:{primaries:'bt709',transfer:'iec61966-2-1',
 matrix:'bt470bg',fullRange:true}})}
function drawFrame(f){const w=f.displayWidth,h=f.displayHeight;
 if(view===0){if(cv.width!==w||cv.height!==h){cv.width=w;cv.height=h}cx.drawImage(f,0,0)}
 else{const hw=w>>1;if(cv.width!==hw||cv.height!==h){cv.width=hw;cv.height=h}cx.drawImage(f,view===1?hw:0,0,hw,h,0,0,hw,h)}
 f.close()}
function mkAdec(){if(!window.AudioDecoder)return;adec=new AudioDecoder({output:playAudio,error:()=>{}});
 adec.configure({codec:'opus',sampleRate:48000,numberOfChannels:2})}
function playAudio(d){if(!audioOn||!actx){d.close();return}const n=d.numberOfFrames,ch=d.numberOfChannels;
 const b=actx.createBuffer(ch,n,d.sampleRate);for(let i=0;i<ch;i++){const a=new Float32Array(n);
 d.copyTo(a,{planeIndex:i,format:'f32-planar'});b.copyToChannel(a,i)}d.close();
 const now=actx.currentTime;if(playT<now||playT>now+0.12)playT=now+0.015;
 const s=actx.createBufferSource();s.buffer=b;s.connect(actx.destination);s.start(playT);playT+=b.duration}
function media(buf){const d=new Uint8Array(buf);if(!d.length)return;const v=new DataView(buf);
 if(d[0]===1&&d.length>=10){const c=d[1]>>4,k=d[1]&1;if(c!==vcodec)mkVdec(c);if(vdec.state!=='configured')return;
  if(waitKey&&!k)return;waitKey=false;vdec.decode(new EncodedVideoChunk({type:k?'key':'delta',
  timestamp:v.getUint32(6,true)*1000,data:d.subarray(10)}))}
 else if(d[0]===2&&d.length>=8){if(audioOn&&adec&&adec.state==='configured')adec.decode(new EncodedAudioChunk(
  {type:'key',timestamp:v.getUint32(4,true)*1000,data:d.subarray(8)}))}
 else if(d[0]===3&&d.length>=2){player=d[1]+1;const rtc=d.length>=3&&d[2]===1;
  setSt('Connected as Player '+player+(rtc?' (WebRTC UDP negotiating...)':' (WebSocket)'));if(rtc)startPeer()}}
function startPeer(){try{pc=new RTCPeerConnection({iceServers:STUN?[{urls:STUN}]:[]})}catch(e){return}
 pc.onicecandidate=e=>{if(e.candidate&&ws&&ws.readyState===1)ws.send(JSON.stringify({type:'candidate',
  candidate:e.candidate.candidate,mid:e.candidate.sdpMid}))};
 pc.onconnectionstatechange=()=>{if(pc.connectionState==='failed'||pc.connectionState==='closed')
  setSt('Connected as Player '+player+' (WebSocket fallback)')};
 pc.ondatachannel=e=>{const c=e.channel;c.binaryType='arraybuffer';if(c.label==='media'){c.onmessage=m=>media(m.data);
  c.onopen=()=>setSt('Connected as Player '+player+' (WebRTC UDP)');
  c.onclose=()=>{if(ws&&ws.readyState===1)setSt('Connected as Player '+player+' (WebSocket fallback)')}}
  else if(c.label==='input')inCh=c}}
let sigQ=Promise.resolve();
function signalInOrder(t){sigQ=sigQ.then(()=>signal(t)).catch(()=>{})}
async function signal(t){let m;try{m=JSON.parse(t)}catch(e){return}if(!pc)return;
 if(m.type==='offer'){await pc.setRemoteDescription({type:'offer',sdp:m.sdp});const a=await pc.createAnswer();
  await pc.setLocalDescription(a);ws.send(JSON.stringify({type:'answer',sdp:a.sdp}))}
 else if(m.type==='candidate'){pc.addIceCandidate({candidate:m.candidate,sdpMid:m.mid||'0'}).catch(()=>{})}}
function connect(){if(pc){try{pc.close()}catch(e){}pc=null;inCh=null}if(ws){ws.onclose=null;try{ws.close()}catch(e){}}
 if(!window.VideoDecoder){setSt('WebCodecs not supported in this browser');return}
 mkVdec(0);mkAdec();const url=(location.protocol==='https:'?'wss://':'ws://')+location.host+'/ws'+
  (code?'?code='+encodeURIComponent(code):'');
 const s=new WebSocket(url);s.binaryType='arraybuffer';ws=s;
 s.onopen=async()=>{setSt('Connected (waiting frames...)');const q=c=>VideoDecoder.isConfigSupported(
  {codec:c,optimizeForLatency:true}).then(r=>!!r.supported).catch(()=>false);
  const av1=/Firefox/.test(navigator.userAgent)?false:await q(CODECS[2]),h264=await q(CODECS[1]);
  s.readyState===1&&s.send(JSON.stringify({type:'caps',av1:av1,h264:h264}))};
 s.onmessage=e=>{typeof e.data==='string'?signalInOrder(e.data):media(e.data)};
 s.onclose=e=>{if(s!==ws)return;setSt('Disconnected ('+(e.reason||e.code)+') - reconnecting...');setTimeout(connect,1500)}}
const KB={KeyJ:0,KeyZ:0,KeyK:1,KeyX:1,KeyI:2,KeyC:2,KeyU:3,KeyV:3,KeyQ:6,KeyE:7,Digit1:8,Digit3:9,Enter:10,
 Backspace:11,ArrowLeft:12,ArrowUp:13,ArrowRight:14,ArrowDown:15};
const PADMAP=[1,0,3,2,10,11,4,5,6,7,9,8,14,12,15,13];
function sendInput(){let b=0,ax=[tstick[0],tstick[1],0,0];held.forEach(i=>b|=1<<i);
 for(const k in taps){if(taps[k]>0){b|=1<<k;taps[k]--}}
 keys.forEach(k=>{if(k in KB)b|=1<<KB[k]});
 if(keys.has('KeyA'))ax[0]=-32767;if(keys.has('KeyD'))ax[0]=32767;if(keys.has('KeyW'))ax[1]=32767;if(keys.has('KeyS'))ax[1]=-32767;
 const gp=navigator.getGamepads?[...navigator.getGamepads()].find(g=>g&&g.connected):null;
 if(gp){PADMAP.forEach((p,i)=>{if(gp.buttons[p]&&gp.buttons[p].pressed)b|=1<<i});
  for(let i=0;i<4;i++){const v=gp.axes[i]||0;if(Math.abs(v)>0.08)ax[i]=Math.round((i&1?-v:v)*32767)}}
 const m=new DataView(new ArrayBuffer(13));m.setUint8(0,0x11);m.setUint32(1,b>>>0,true);
 for(let i=0;i<4;i++)m.setInt16(5+2*i,Math.max(-32767,Math.min(32767,ax[i])),true);
 if(inCh&&inCh.readyState==='open')inCh.send(m.buffer);else if(ws&&ws.readyState===1)ws.send(m.buffer)}
setInterval(sendInput,8);setInterval(()=>{ws&&ws.readyState===1&&ws.send('{"type":"ping"}')},25000);
addEventListener('keydown',e=>{keys.add(e.code);if(e.code==='Space'||e.code.startsWith('Arrow'))e.preventDefault()});
addEventListener('keyup',e=>keys.delete(e.code));addEventListener('contextmenu',e=>e.preventDefault());
const ov=$('ov');let ovOn=matchMedia('(pointer:coarse)').matches;
function showOv(){ov.style.display=ovOn?'block':'none';$('hint').style.display=ovOn?'none':'block';
 $('oc').textContent='Overlay Controls: '+(ovOn?'On':'Off')}showOv();
ov.querySelectorAll('[data-b]').forEach(el=>{const b=+el.dataset.b;
 el.onpointerdown=e=>{e.preventDefault();held.add(b);taps[b]=3;sendInput()};
 el.onpointerup=el.onpointercancel=()=>{held.delete(b);sendInput()}});
const sk=$('stk');sk.onpointermove=sk.onpointerdown=e=>{if(!e.buttons&&e.type!=='pointerdown')return;
 const r=sk.getBoundingClientRect(),R=r.width*0.42;let x=(e.clientX-r.left-r.width/2)/R,y=(e.clientY-r.top-r.height/2)/R;
 const l=Math.hypot(x,y);if(l>1){x/=l;y/=l}tstick=[Math.round(x*32767),Math.round(-y*32767)];sendInput()};
sk.onpointerup=sk.onpointerleave=()=>{tstick=[0,0];sendInput()};
$('rc').onclick=connect;$('oc').onclick=()=>{ovOn=!ovOn;showOv()};
$('vw').onclick=()=>{view=(view+1)%3;$('vw').textContent='View: '+['Full','P2 Right','P1 Left'][view]};
$('au').onclick=()=>{if(!actx)actx=new AudioContext({sampleRate:48000,latencyHint:'interactive'});audioOn=!audioOn;
 playT=0;$('au').textContent='Audio: '+(audioOn?'On':'Off')};
$('fs').onclick=()=>{document.fullscreenElement?document.exitFullscreen():$('stage').requestFullscreen()};
connect();
</script></body></html>
)KEZPAGE";
// sizeof counts the literal's closing NUL, which is not part of the page.
const size_t k_html_page_len = sizeof k_html_page - 1;

// Copies the page in three pieces, with the address in place of the token. The returned length
// leaves out the NUL, so handle_http_conn can use it as the Content-Length.
size_t stream_page_build(const char* stun, char* out, size_t cap) {
    static const char token[] = "@KEZ_STUN@";
    // The page has to keep this token, since both lengths below are measured from it. Only the
    // first occurrence is replaced.
    const char* at = strstr(k_html_page, token);
    // Only the characters of a STUN address go into the script; anything else names none.
    size_t sl = stun ? strlen(stun) : 0;
    for (size_t i = 0; i < sl; i++) {
        const char c = stun[i];
        // The address lands inside a single-quoted string in the page's script. Quotes,
        // backslashes and angle brackets are not in this set, so the text cannot end that string
        // or the script element.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr(":.-_[]", c);
        // The length test is already met on the first pass, so an address of 201 characters is
        // dropped whole and never cut short.
        if (!ok || sl > 200) {
            // With no address the token is replaced by nothing, and the page's script then builds
            // its peer with an empty server list.
            sl = 0;
            break;
        }
    }
    // The tail is what remains after the head and the token's 10 characters. An address of 20
    // characters therefore makes the page 10 longer, and none makes it 10 shorter.
    const size_t head = (size_t)(at - k_html_page), tail = k_html_page_len - head - (sizeof token - 1);
    const size_t n = head + sl + tail;
    // Tested before the first copy, so a buffer that is too small is left unwritten.
    if (n + 1 > cap) return 0;
    memcpy(out, k_html_page, head);
    // stun may be null when sl is 0, and memcpy must not be given a null pointer even for zero
    // bytes.
    if (sl) memcpy(out + head, stun, sl);
    memcpy(out + head + sl, at + sizeof token - 1, tail);
    out[n] = 0;
    return n;
}
