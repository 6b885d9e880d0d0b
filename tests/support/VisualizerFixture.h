#pragma once
// A small stand-in for the product site's visualizer page, as the bridge
// drives it: the file inputs, the title and artist fields, the look's globals
// and an export whose behaviour the mode picks ("mp4", "webm", "never", …).
// Its downloads point at /out/<name>, which the test's fake serves.
// Header-only.
#include <QByteArray>

namespace VisualizerFixture {

inline QByteArray visualizerPage(const QByteArray& mode)
{
    QByteArray page = R"HTML(<!doctype html><html><head><title>Visualizer</title></head><body>
<input type="file" id="vizImageInput"><input type="file" id="vizAudioInput">
<div id="vizAudioPlayer"></div>
<input type="text" id="vizTitle"><input type="text" id="vizArtist">
<select id="vizBgStyle"><option value="none">none</option><option value="blur">blur</option></select>
<select id="vizBranding"><option value="logo">logo</option><option value="none">none</option></select>
<script>
const MODE = 'THE_MODE';
let vizAspect = '9:16';
let vizTheme = 'amber';
let vizWaveStyleVal = 'bars';
let vizLengthModeVal = '30s';
function setVizAspect(a) { vizAspect = a; }
function setVizTheme(t) { vizTheme = t; }
function setVizWave(w) { vizWaveStyleVal = w; }
if (MODE === 'noTitle') document.getElementById('vizTitle').remove();
window.pushes = 0; window.images = 0; window.exports = 0; window.changes = 0;
document.getElementById('vizBgStyle').addEventListener('change', () => { window.changes++; });
document.getElementById('vizBranding').addEventListener('change', () => { window.changes++; });
document.getElementById('vizImageInput').addEventListener('change', (e) => {
  window.images++;
  window.imageSize = e.target.files[0].size;
});
window.imageSize = 0;
document.getElementById('vizAudioInput').addEventListener('change', (e) => {
  window.pushes++;
  const f = e.target.files[0];
  window.audioName = f.name;
  window.audioSize = f.size;
  f.arrayBuffer().then((b) => crypto.subtle.digest('SHA-256', b)).then((d) => {
    window.audioSha = Array.from(new Uint8Array(d)).map((x) => x.toString(16).padStart(2, '0')).join('');
  });
  if (MODE === 'nodecode') return;
  setTimeout(() => {
    const p = document.getElementById('vizAudioPlayer');
    p.readyState = 4;
    p.duration = 2.5;
    // The page names the track from the file once it has decoded it.
    document.getElementById('vizTitle').value = f.name;
  }, 150);
});
const save = (name) => {
  const a = document.createElement('a');
  a.href = '/out/' + name;
  a.download = name;
  document.body.appendChild(a);
  a.click();
};
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
if (MODE !== 'noExport') window.exportVisualizerVideo = async function () {
  window.exports++;
  window.lengthMode = vizLengthModeVal;
  window.exportTitle = document.getElementById('vizTitle').value;
  window.exportArtist = document.getElementById('vizArtist').value;
  switch (MODE) {
  case 'mp4': save('clip.mp4'); return;
  case 'webm': save('clip.webm'); return;
  case 'MP4': save('clip.MP4'); return;
  case 'exe': save('clip.exe'); return;
  case 'late': setTimeout(() => save('clip.mp4'), 1200); return;
  case 'slowMp4': await wait(2000); save('clip.mp4'); return;
  case 'broken': save('broken.mp4'); await wait(100); return;
  case 'throws': throw new Error('encoder crashed');
  case 'alert': alert('Not enough memory'); throw '';
  case 'silent': throw '';
  case 'nothing': return;
  case 'alertSettled': alert('Export blocked'); return;
  case 'lateAfterTimeOut': setTimeout(() => save('first.mp4'), 6000); return new Promise(() => {});
  default: return new Promise(() => {});
  }
};
</script></body></html>)HTML";
    page.replace("THE_MODE", mode);
    return page;
}

} // namespace VisualizerFixture
