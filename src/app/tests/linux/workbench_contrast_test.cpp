// Whether the workbench can be read as WebKitGTK paints it: every text and control of every
// section, in every theme the page offers, measured on the pixels of the real view. Computed
// styles are not enough: the engine draws some controls from its own theme whatever the page
// says, so only the painted pixels tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/storage/archive.h"
#include "corvane/storage/hotword_store.h"
#include "corvane/storage/session_records.h"
#include "corvane/testing/support.h"
#include "workbench_harness.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::eval;
using testing::wait_for;
using testing_desktop::pump_for;
using testing_desktop::pump_until;

// The visible part of the view as an RGB image (owned by the caller).
cairo_surface_t* paint_of(WebKitWebView* view) {
  cairo_surface_t* s = testing::visible_snapshot(view);
  if (!s) return nullptr;
  // Drawn onto an image of our own: the snapshot's surface type is the engine's choice.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  cairo_t* probe = cairo_create(s);
  cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
  cairo_destroy(probe);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(x2 - x1), int(y2 - y1));
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, s, -x1, -y1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  cairo_surface_flush(image);
  return image;
}

double channel(int v) {
  const double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(uint32_t rgb) {
  return 0.2126 * channel((rgb >> 16) & 255) + 0.7152 * channel((rgb >> 8) & 255) + 0.0722 * channel(rgb & 255);
}
double contrast(uint32_t a, uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
std::string hex(uint32_t rgb) {
  char s[8];
  std::snprintf(s, sizeof s, "#%06x", rgb & 0xffffff);
  return s;
}

// The contrast of what is drawn in a box: its background is the colour most of its pixels
// have, its ink the colour furthest from that which three pixels reach (one stray pixel is
// not a glyph; antialiased edges lie between the two). Glyph strokes thinner than a pixel
// never reach their colour, and so they count as the fainter ink they are on the screen.
struct Ink {
  double ratio = 21;
  uint32_t background = 0, ink = 0;
};
std::optional<Ink> ink_of(cairo_surface_t* image, double left, double top, double width, double height) {
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  const int x0 = std::max(0, int(std::ceil(left))), y0 = std::max(0, int(std::ceil(top)));
  const int x1 = std::min(w, int(std::floor(left + width))), y1 = std::min(h, int(std::floor(top + height)));
  if (x1 - x0 < 2 || y1 - y0 < 3) return std::nullopt;
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  std::map<uint32_t, int> counts;
  std::vector<uint32_t> pixels;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff;
      pixels.push_back(p);
      ++counts[p];
    }
  Ink ink;
  ink.background =
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  std::sort(pixels.begin(), pixels.end(),
            [&](uint32_t a, uint32_t b) { return contrast(a, ink.background) > contrast(b, ink.background); });
  const std::size_t reach = std::min<std::size_t>(pixels.size() - 1, 2);
  ink.ink = pixels[reach];
  ink.ratio = contrast(ink.ink, ink.background);
  return ink;
}

// Lists the boxes to measure that are wholly in sight now (not under the notices floating over
// the section, whose own text is measured) and were not measured before: the
// line boxes of every visible text, the inside of every field, the text part of every drop-down
// (its arrow, at the right end, would stand in for the text), and every check box with a margin
// of what surrounds it. Disabled controls need 3:1, the rest 4.5:1.
constexpr char kBoxesInSight[] = R"JS((function(){
var seen=window.__measured||(window.__measured=new WeakSet()),out=[],main=document.getElementById('main'),m=main.getBoundingClientRect();
function clip(e){return main.contains(e)?m:{left:0,top:0,right:innerWidth,bottom:innerHeight}}
function shown(e){for(;e&&e.nodeType===1;e=e.parentElement){var s=getComputedStyle(e);if(s.display==='none'||s.visibility==='hidden'||+s.opacity===0)return false}return true}
function inside(r,c){return r.left>=c.left&&r.right<=c.right&&r.top>=c.top&&r.bottom<=c.bottom}
var bar=document.getElementById('bar');
function under(e,r){if(bar.contains(e))return false;return [[r.left+1,r.top+1],[r.right-1,r.top+1],[r.left+1,r.bottom-1],[r.right-1,r.bottom-1]].some(function(p){var h=document.elementFromPoint(p[0],p[1]);return !!h&&bar.contains(h)})}
function off(e){var c=e.closest('button,input,select,textarea');return !!(c&&c.disabled)}
function name(e){var s=e.tagName.toLowerCase();if(e.id)s+='#'+e.id;if(typeof e.className==='string'&&e.className)s+='.'+e.className.split(' ').join('.');var k=e.getAttribute('data-key');if(k)s+='['+k+']';return s}
function box(e,r,what){out.push({what:what,x:r.left,y:r.top,w:r.width,h:r.height,min:off(e)?3:4.5})}
var t=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT),n;
while((n=t.nextNode())){if(!/\S/.test(n.data)||seen.has(n))continue;var p=n.parentElement;
if(!p||p.closest('script,style,select,textarea,title')||!shown(p))continue;
var g=document.createRange();g.selectNodeContents(n);var rs=[].slice.call(g.getClientRects()).filter(function(r){return r.width>=2&&r.height>=4});
if(!rs.length||!rs.every(function(r){return inside(r,clip(p))&&!under(p,r)}))continue;seen.add(n);
rs.forEach(function(r){box(p,r,name(p)+' "'+n.data.trim().slice(0,24)+'"')})}
[].forEach.call(document.querySelectorAll('input,select,textarea'),function(e){if(seen.has(e)||!shown(e))return;var r=e.getBoundingClientRect();if(!r.width)return;
if(e.type==='checkbox'){r={left:r.left-4,top:r.top-4,right:r.right+4,bottom:r.bottom+4};r.width=r.right-r.left;r.height=r.bottom-r.top}
else{if(e.tagName!=='SELECT'&&e.type!=='date'&&!e.value&&!e.placeholder)return;
r={left:r.left+e.clientLeft,top:r.top+e.clientTop,width:e.clientWidth,height:e.clientHeight};
if(e.tagName==='SELECT'){var pl=parseFloat(getComputedStyle(e).paddingLeft)||0;r.left+=pl;r.width-=pl+24}
r.right=r.left+r.width;r.bottom=r.top+r.height}
if(!inside(r,clip(e))||under(e,r))return;seen.add(e);box(e,r,name(e)+(e.tagName==='SELECT'&&e.selectedOptions[0]?' "'+e.selectedOptions[0].text.slice(0,24)+'"':e.value?' "'+String(e.value).slice(0,24)+'"':''))});
return JSON.stringify(out)})())JS";

constexpr char kIdle[] = "!document.getElementById('busy').classList.contains('show')";

class WorkbenchContrast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    seed();
    engine = vc_create(tmp.str().c_str(), nullptr, nullptr, nullptr, nullptr);
    dispatch = linux_desktop::make_glib_dispatch();
    native = linux_desktop::make_desktop_native_actions();
  }
  void TearDown() override {
    controller.reset();
    pump_for(std::chrono::milliseconds(50));
    if (engine) vc_destroy(engine);
  }

  // A meeting with its insight report, an import, dictations and hotword candidates, so that
  // the sections show what they show in use.
  void seed() {
    auto store = storage::open_archive_store(tmp.path());
    const int64_t now = std::time(nullptr);
    storage::DialogueArchive a;
    a.archive_id = "dlg-a";
    a.created_at_utc = {now - 3600, 0};
    a.title = "周会：预算与招聘";
    a.source_kind = "online_1v1";
    a.category = "工作";
    a.duration_s = 95;
    a.speaker_names = {{"spk_0", "我"}, {"spk_1", "spk_1"}};
    a.turns = {{0, 0.5f, 12.0f, "spk_0", "local", "我们先看一下下季度的预算安排。", "ok"},
               {1, 13.0f, 40.0f, "spk_1", "remote", "预算可以增加，但是市场部的人手不够。", "ok"}};
    a.summary = storage::DialogueSummary{"预算讨论", "讨论下季度预算与招聘。", "工作"};
    a.insights = *corvane::json::parse(R"({"baselines":[{"median_f0_hz":182.5,"median_pause_ratio":0.18,
      "median_rms_db":-21.5,"median_speech_rate_cps":4.2,"speaker_id":"spk_0","speaker_name":"我","turn_count":1}],
      "disclaimer":"仅供参考，不构成心理或医学判断。","emotion_curve":[
      {"arousal":0.2,"emotion_label_zh":"平静","events":[],"speaker_name":"我","timestamp_s":0.5,"valence":0.3},
      {"arousal":0.7,"emotion_label_zh":"焦虑犹豫","events":["语速加快"],"speaker_name":"spk_1","timestamp_s":13.0,"valence":-0.4}],
      "executive_summary":"对方对人手不足有顾虑，建议尽快确定招聘计划。","perspective":"business","perspective_label_zh":"商务",
      "signals":[{"category_label_zh":"顾虑","confidence":"中","quote":"市场部的人手不够","speaker_name":"spk_1",
      "suggested_action":"下周确定招聘计划","summary":"对方担心人手","timestamp_s":13.0}]})");
    ASSERT_TRUE(storage::save_dialogue_archive(store, a));
    storage::DialogueArchive b = a;
    b.archive_id = "dlg-b";
    b.title = "导入的访谈";
    b.source_kind = "imported_file";
    b.created_at_utc = {now - 7200, 0};
    b.trashed = true;
    ASSERT_TRUE(storage::save_dialogue_archive(store, b));
    int i = 0;
    for (const char* text : {"预算评审会议纪要：下季度预算增加百分之十。", "明天下午三点开会"}) {
      storage::ArchiveRecord rec;
      rec.session_id = "sess-" + std::to_string(++i);
      rec.created_at_utc = {now - i * 86400, 0};
      rec.mode = i == 1 ? "stream_polished" : "translate_en";
      rec.text = text;
      rec.char_count = 12;
      ASSERT_TRUE(storage::save_session_record(store, rec));
    }
    auto hotwords = storage::open_hotword_store(tmp.path());
    auto words = storage::load_hotword_store(*hotwords);
    guards::HotwordEntry e;
    e.term = "Tauri";
    e.source = "auto";
    e.frequency = 4;
    words.candidates.push_back(e);
    e.term = "Kubernetes";
    e.source = "manual";
    e.aliases = {"库伯"};
    words.active.push_back(e);
    ASSERT_TRUE(storage::save_hotword_store(*hotwords, words));
  }

  std::string rpc(const std::string& method, const json& params) {
    const std::string request = json{{"method", method}, {"params", params}}.dump();
    char* answer = vc_dispatch_rpc_json(engine, request.c_str());
    std::string text = answer ? answer : "";
    vc_free_string(answer);
    return text;
  }

  corvane::testing::TempDir tmp{"corvane-contrast"};
  void* engine = nullptr;
  std::unique_ptr<platform::Dispatch> dispatch;
  std::unique_ptr<platform::NativeActions> native;
  std::shared_ptr<WorkbenchWindowController> controller;
  WebKitWebView* view = nullptr;
};

struct Shortfall {
  std::string where;
  double ratio;
  double needed;
};

TEST_F(WorkbenchContrast, EveryTextAndControlOfEverySectionIsReadableInEveryTheme) {
  platform::WebView* made = nullptr;
  controller = WorkbenchWindowController::create(*dispatch, testing::c_interface_core(engine), *native,
                                                 [&](const platform::WebViewSettings& s, platform::WebViewHooks h) {
                                                   auto v = linux_desktop::webkit_web_view_factory()(s, std::move(h));
                                                   made = v.get();
                                                   return v;
                                                 });
  ASSERT_NE(made, nullptr);
  view = WEBKIT_WEB_VIEW(linux_desktop::webkit_view_of(*made));
  controller->showAndFocus();
  ASSERT_TRUE(wait_for(view, testing::kFirstSectionRendered));

  const auto shots = std::filesystem::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench-contrast";
  std::filesystem::remove_all(shots);  // no picture of an earlier run is mistaken for this one's
  std::filesystem::create_directories(shots);
  // Each section with what makes it ready, and what a person does there to bring out an inner
  // view or a message (after which the section is ready again when `then_ready` holds).
  const struct {
    const char* section;
    const char* ready;
    const char* act;
    const char* then_ready;
  } sections[] = {
      {"home", "!!document.querySelector('#s-home .kv')", "", ""},
      {"perm", "!!document.querySelector('#s-perm td span')", "", ""},
      {"set", "!!document.querySelector('[data-key=input_device]')", "", ""},
      {"set", "!!document.querySelector('[data-key=input_device]')",
       "var e=document.querySelector('[data-key=selection_translate_hotkey]');e.value='ctrl+c';e.dispatchEvent(new "
       "Event('change'))",
       "!!document.getElementById('chord-keep')"},
      {"hot", "!!document.querySelector('[data-del=Kubernetes]')", "document.getElementById('hw-add').click()",
       "document.getElementById('err').classList.contains('show')"},
      {"model", "!!document.querySelector('[data-pack]')", "", ""},
      {"meet", "!!document.querySelector('[data-id=dlg-a]')",
       "var e=document.getElementById('show-trash');if(!e.checked)e.click()",
       "document.getElementById('show-trash').checked"},
      {"meet", "!!document.querySelector('[data-id=dlg-a]')", "document.querySelector('[data-id=dlg-a]').click()",
       "!!document.querySelector('#emotion-chart')"},
      {"hist", "!!document.querySelector('[data-private]')", "", ""},
      {"stat", "!!document.querySelector('#daily-chart')", "", ""},
      {"vp", "document.getElementById('s-vp').textContent.indexOf('已登记的声纹') >= 0", "", ""},
  };
  for (const char* theme : {"focus", "light", "dark"}) {
    SCOPED_TRACE(theme);
    ASSERT_NE(rpc("config.update", {{"workbench_theme", theme}}).find("\"ok\":true"), std::string::npos);
    controller->notifyRefresh();
    ASSERT_TRUE(wait_for(view, std::string("document.body.className === 't-") + theme + "' && " + kIdle));
    std::vector<Shortfall> shortfalls;
    double lowest = 21;
    std::string lowest_where;
    int measured = 0, frame = 0;
    for (const auto& s : sections) {
      SCOPED_TRACE(s.section);
      eval(view, std::string("window.__measured = new WeakSet(); document.querySelector('nav a[data-s=") + s.section +
                     "]').click(); 1");
      ASSERT_TRUE(wait_for(view, std::string(s.ready) + " && " + kIdle))
          << eval(view, "document.getElementById('wrap').innerText").value_or("");
      if (*s.act) {
        eval(view, std::string("(function(){") + s.act + ";return 1})()");
        ASSERT_TRUE(wait_for(view, std::string(s.then_ready) + " && " + kIdle)) << s.act;
      }
      // Nothing focused and nothing moving: a caret would blink in a focused field.
      eval(view, "document.activeElement && document.activeElement.blur(); 1");
      // Down the section a screen at a time, overlapping so that every line is once wholly in sight.
      for (int top = 0;;) {
        eval(view, "document.getElementById('main').scrollTop = " + std::to_string(top) + "; 1");
        pump_for(std::chrono::milliseconds(150));
        const json boxes = json::parse(eval(view, kBoxesInSight).value_or("[]"), nullptr, false);
        cairo_surface_t* image = paint_of(view);
        ASSERT_NE(image, nullptr);
        const std::string png =
            (shots / (std::string(theme) + "-" + std::to_string(++frame) + "-" + s.section + ".png")).string();
        cairo_surface_write_to_png(image, png.c_str());
        for (const auto& b : boxes) {
          auto ink =
              ink_of(image, b["x"].get<double>(), b["y"].get<double>(), b["w"].get<double>(), b["h"].get<double>());
          if (!ink) continue;
          ++measured;
          const std::string where = std::string(s.section) + " " + b["what"].get<std::string>() + " " + hex(ink->ink) +
                                    " on " + hex(ink->background) + " (" + png.substr(png.rfind('/') + 1) + ")";
          if (ink->ratio < lowest) lowest = ink->ratio, lowest_where = where;
          if (ink->ratio < b["min"].get<double>()) shortfalls.push_back({where, ink->ratio, b["min"].get<double>()});
        }
        cairo_surface_destroy(image);
        const int height = std::stoi(eval(view, "document.getElementById('main').scrollHeight").value_or("0"));
        const int sight = std::stoi(eval(view, "document.getElementById('main').clientHeight").value_or("0"));
        if (top + sight >= height || sight <= 160) break;
        top += sight - 120;
      }
    }
    std::ostringstream report;
    report << theme << ": " << measured << " boxes measured, lowest " << lowest << ":1 at " << lowest_where;
    std::cout << report.str() << "\n";
    EXPECT_GT(measured, 200);
    for (const auto& f : shortfalls)
      ADD_FAILURE() << theme << " " << f.where << ": " << f.ratio << ":1, needs " << f.needed << ":1";
  }
}

}  // namespace
}  // namespace corvane::app
