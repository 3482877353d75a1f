#include "console/ConsolePage.h"

#include <stdexcept>

// The files of src/console/page/, compiled in.
extern const std::string_view kEmbedded_index_html;
extern const std::string_view kEmbedded_console_css;
extern const std::string_view kEmbedded_console_js;

namespace {

// The shell links its style and script, so it opens from the folder as it
// stands; the served page carries both inline and needs nothing else.
constexpr std::string_view kStyleLink = "<link rel=\"stylesheet\" href=\"console.css\">";
constexpr std::string_view kScriptLink = "<script src=\"console.js\"></script>";
constexpr std::string_view kStateOpen = "<script id=\"state\" type=\"application/json\">";

void Inline(std::string& page, std::string_view link, std::string_view open, std::string_view body,
            std::string_view close) {
  const size_t at = page.find(link);
  if (at == std::string::npos) throw std::logic_error("console page: no " + std::string(link));
  page.replace(at, link.size(), std::string(open) + std::string(body) + std::string(close));
}

// The page up to where the state goes, and from there on.
struct Halves {
  std::string head, tail;
};

const Halves& PageHalves() {
  static const Halves halves = [] {
    std::string page(kEmbedded_index_html);
    Inline(page, kStyleLink, "<style>\n", kEmbedded_console_css, "</style>");
    Inline(page, kScriptLink, "<script>\n", kEmbedded_console_js, "</script>");
    const size_t state = page.find(kStateOpen);
    if (state == std::string::npos) throw std::logic_error("console page: no state element");
    const size_t split = state + kStateOpen.size();
    return Halves{page.substr(0, split), page.substr(split)};
  }();
  return halves;
}

}  // namespace

std::string ConsolePageHtml(std::string_view state_json) {
  const Halves& halves = PageHalves();
  std::string page(halves.head);
  page.reserve(halves.head.size() + state_json.size() + halves.tail.size() + 64);
  // '<' only occurs inside JSON strings; escaping it keeps "</script>" in a
  // log line from ending the script element.
  for (char ch : state_json) {
    if (ch == '<') page += "\\u003c";
    else page += ch;
  }
  page += halves.tail;
  return page;
}
