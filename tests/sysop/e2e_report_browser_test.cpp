// The hub report in a real browser: Debian's chromium, headless, loads the page
// qpsysop wrote for a known call log. The page must load without a console
// message, its chart must hold one bar per hour and outcome kind of the log,
// its node table one row per node, and a 1280x800 screenshot must show more
// than a blank page. The page's own counts (the modem's summary lines counted
// as the connections they stand for) are checked without a browser too. The
// browser part is skipped, saying so, only where no browser is installed
// (scripts/test.sh installs chromium).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/program_runner.h"

#ifdef QP_HAVE_ZLIB
#include <zlib.h>
#endif

namespace qp::e2e {
namespace {

std::string FindBrowser() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/"}) {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
      const std::string path = std::string(dir) + name;
      if (access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return {};
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Browser final {
 public:
  explicit Browser(const std::string& path) : path_(path) {}
  // Runs the browser headless on `url` with the given extra switches.
  RunResult Open(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--enable-logging=stderr",
                                     "--v=0",
                                     "--user-data-dir=" + profile_.File("profile")};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // root may not use the sandbox
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    RunOptions o;
    o.args = args;
    o.env = {"HOME=" + profile_.path()};
    o.timeout_ms = 90000;
    return qp::e2e::Run(path_, o);
  }

 private:
  std::string path_;
  TempDir profile_;
};

#ifdef QP_HAVE_ZLIB
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
};

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// An 8-bit RGB or RGBA PNG without interlace, as the browser writes its
// screenshots; false for anything else.
bool DecodePng(const std::string& png, Picture* out) {
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string idat;
  int channels = 0;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = Be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) return false;
    if (type == "IHDR") {
      out->width = Be32(png, at + 8);
      out->height = Be32(png, at + 12);
      const int depth = uint8_t(png[at + 16]), colour = uint8_t(png[at + 17]);
      if (depth != 8 || (colour != 2 && colour != 6) || png[at + 20] != 0) return false;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, len);
    }
    at += 12 + len;
  }
  if (channels == 0 || out->width == 0 || out->height == 0) return false;
  const size_t stride = size_t(out->width) * channels;
  std::vector<uint8_t> raw((stride + 1) * out->height);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      raw_len != raw.size()) {
    return false;
  }
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  for (uint32_t y = 0; y < out->height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* line = &raw[y * (stride + 1) + 1];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= size_t(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= size_t(channels) ? prev[i - channels] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          return false;
      }
      cur[i] = uint8_t(line[i] + pred);
    }
    for (uint32_t x = 0; x < out->width; ++x) {
      const uint8_t* p = &cur[size_t(x) * channels];
      out->pixels.push_back((uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
    }
    prev.swap(cur);
  }
  return true;
}
#endif

// Calls over two days, in UTC: day 1 10h two accepted and a wrong password
// (2 bars), 11h 42 connections over the limits from one address (the first,
// then the modem's summary of 41) and 10 busy from one IPv6 /64 (1 bar of
// 52); day 2 14h one accepted (1 bar). Two nodes, two addresses turned away,
// 56 connections.
void WriteKnownLogs(const TempDir& dir) {
  std::string calls;
  auto call = [&](const char* start, const char* peer, const char* outcome) {
    calls += std::string("{\"start\":\"") + start + "\",\"peer\":\"" + peer +
             ":4000\",\"line\":\"/run/quillpost/hub/line\",\"outcome\":\"" + outcome +
             "\",\"seconds\":20,\"bytes_from_caller\":1000,\"bytes_to_caller\":2000,"
             "\"ended_by\":\"caller\"}\n";
  };
  call("2027-01-02T10:05:00Z", "192.0.2.7", "answered");
  call("2027-01-02T10:20:00Z", "192.0.2.8", "answered");
  call("2027-01-02T10:40:00Z", "192.0.2.9", "answered");
  auto summary = [&](const char* start, const char* peer, const char* outcome, int count,
                     const char* last) {
    calls += std::string("{\"start\":\"") + start + "\",\"peer\":\"" + peer +
             "\",\"line\":null,\"outcome\":\"" + outcome +
             "\",\"seconds\":0.000,\"bytes_from_caller\":0,\"bytes_to_caller\":0,"
             "\"ended_by\":\"modem\",\"count\":" +
             std::to_string(count) + ",\"last\":\"" + last + "\"}\n";
  };
  call("2027-01-02T11:00:00Z", "203.0.113.5", "limited");
  summary("2027-01-02T11:00:01Z", "203.0.113.5", "limited", 41, "2027-01-02T11:00:58Z");
  call("2027-01-02T11:30:00Z", "[2001:db8:0:1::7]", "busy");
  summary("2027-01-02T11:30:02Z", "2001:db8:0:1::/64", "busy", 9, "2027-01-02T11:30:40Z");
  call("2027-01-03T14:00:00Z", "192.0.2.7", "answered");
  dir.Write("calls.jsonl", calls);
  std::string log;
  auto session = [&](const char* date, const char* time, const char* node, bool ok) {
    log +=
        std::string(78, '*') + "\r\nAxleCall - Hub Communications - Quillpost V1.8\r\n" +
        std::string(59, ' ') + "[" + date + " " + time + "]\r\n     Phone answered: " + time + " " +
        date + "\r\n     SystemID: \"" + node + "\"\r\n" +
        (ok ? "     SystemId and Password are correct!\r\n     Node Identification Validated!\r\n"
            : "     SystemId or Password Incorrect!!!\r\n"
              "     ERROR: Node Identification Rejected!\r\n");
  };
  session("01-02-27", "10:05:03", "NODE07", true);
  session("01-02-27", "10:20:03", "NODE12", true);
  session("01-02-27", "10:40:03", "NODE12", false);
  session("01-03-27", "14:00:03", "NODE07", true);
  dir.Write("NETMAIL.LOG", log);
}

TEST(ReportInBrowser, LoadsCleanlyWithTheRightBarsAndRowsAndShowsSomething) {
  TempDir dir;
  WriteKnownLogs(dir);
  RunOptions o;
  o.cwd = dir.path();
  o.env = {"TZ=UTC0"};
  o.args = {"report", "--call-log", "calls.jsonl", "--log", "NETMAIL.LOG", "-o", "hub.html"};
  const RunResult made = qp::e2e::Run(ProgramPath("qpsysop"), o);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out, "hub.html: 56 calls\n");
  const std::string page = dir.Read("hub.html");
  EXPECT_NE(page.find("<b>56</b>calls</div><div class=\"card\"><b>3</b>accepted</div>"
                      "<div class=\"card\"><b>1</b>rejected by the hub</div>"
                      "<div class=\"card\"><b>52</b>turned away by the modem</div>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<title>01-02 11:00: 52 turned away by the modem</title>"),
            std::string::npos);
  EXPECT_NE(page.find("<title>01-02 10:00: 2 accepted</title>"), std::string::npos);
  // Top addresses: the first connection and the summary of the rest in one
  // row, an IPv6 caller under its /64; most first.
  EXPECT_NE(page.find("<tbody>\n<tr><td>203.0.113.5</td><td class=\"n\">42</td><td "
                      "class=\"n\">0</td><td class=\"n\">42</td><td class=\"n\">0</td>"
                      "<td>2027-01-02 11:00</td></tr>\n"
                      "<tr><td>2001:db8:0:1::/64</td><td class=\"n\">10</td><td "
                      "class=\"n\">10</td><td class=\"n\">0</td><td class=\"n\">0</td>"
                      "<td>2027-01-02 11:30</td></tr>\n</tbody>"),
            std::string::npos)
      << page;

  const std::string browser_path = FindBrowser();
  if (browser_path.empty()) {
    GTEST_SKIP() << "no headless browser installed: QP_SETUP_BROWSER=1 scripts/setup.sh "
                    "installs Debian's chromium";
  }
  const std::string url = "file://" + dir.File("hub.html");

  Browser browser(browser_path);
  const RunResult dom = browser.Open(url, {"--dump-dom"});
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  EXPECT_EQ(dom.err.find(":CONSOLE"), std::string::npos) << dom.err;
  EXPECT_EQ(Count(dom.out, "<rect class=\"bar "), 4) << dom.out;
  EXPECT_EQ(Count(dom.out, "<rect class=\"bar accepted\""), 2);
  EXPECT_EQ(Count(dom.out, "<rect class=\"bar rejected\""), 1);
  EXPECT_EQ(Count(dom.out, "<rect class=\"bar turned-away\""), 1);
  const size_t nodes = dom.out.find("<table id=\"nodes\">");
  ASSERT_NE(nodes, std::string::npos);
  const std::string node_table = dom.out.substr(nodes, dom.out.find("</table>", nodes) - nodes);
  EXPECT_EQ(Count(node_table, "<tr><td>"), 2) << node_table;
  EXPECT_NE(node_table.find("<td>NODE12</td><td class=\"n\">2</td><td class=\"n\">1</td>"),
            std::string::npos)
      << node_table;
  const size_t refused = dom.out.find("<table id=\"refused\">");
  ASSERT_NE(refused, std::string::npos);
  EXPECT_EQ(Count(dom.out.substr(refused, dom.out.find("</table>", refused) - refused), "<tr><td>"),
            2);

  // The console check sees what a page logs: a page that logs an error is caught.
  dir.Write("noisy.html", "<!DOCTYPE html><script>console.error('broken')</script>");
  const RunResult noisy = browser.Open("file://" + dir.File("noisy.html"), {"--dump-dom"});
  EXPECT_NE(noisy.err.find(":CONSOLE"), std::string::npos) << noisy.err;

  const RunResult shot =
      browser.Open(url, {"--window-size=1280,800", "--screenshot=" + dir.File("hub.png")});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  ASSERT_TRUE(dir.Exists("hub.png")) << shot.err;
  const std::string png = dir.Read("hub.png");
#ifdef QP_HAVE_ZLIB
  Picture picture;
  ASSERT_TRUE(DecodePng(png, &picture));
  EXPECT_EQ(picture.width, 1280u);
  EXPECT_EQ(picture.height, 800u);
  const uint32_t background = picture.pixels[0];
  size_t drawn = 0;
  std::set<uint32_t> colours;
  for (uint32_t p : picture.pixels) {
    drawn += p != background;
    if (colours.size() < 64) colours.insert(p);
  }
  EXPECT_GT(drawn, picture.pixels.size() / 20) << "at least 5% of the page drawn";
  EXPECT_GE(colours.size(), 8u);
  // The bars' own colours are on the screen.
  EXPECT_TRUE(std::count(picture.pixels.begin(), picture.pixels.end(), 0x2e7d32u) > 20);
  std::printf("screenshot: %ux%u, %zu bytes, %.1f%% of the pixels drawn\n", picture.width,
              picture.height, png.size(), 100.0 * drawn / picture.pixels.size());
#else
  EXPECT_GT(png.size(), 20000u) << "a blank 1280x800 page compresses to a few kilobytes";
#endif
}

}  // namespace
}  // namespace qp::e2e
