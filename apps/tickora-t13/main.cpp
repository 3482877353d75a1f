// tickora-t13: converts tick files (.t2) into per-exchange T13 trade files.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/UtilsDir.h"
#include "ticks/ConvertT2toT13.h"
#include "ticks/TickStructureConversions.h"

namespace {

// Returns the text after the last '/', or the whole path when it has none: "in/day.t2" gives
// "day.t2", and a path ending in '/' gives an empty name.
std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ShowProgress(const std::string& name, size_t done, size_t count) {
  constexpr int kWidth = 40;
  // Scales done into kWidth columns, so 150 of 600 fills 10 of 40; a count of 0 shows a full bar
  // instead of dividing by zero.
  const int filled = count ? static_cast<int>(done * kWidth / count) : kWidth;
  // The leading \r redraws the same terminal line each time, and the name is padded or cut to
  // exactly 24 columns so the bar does not shift.
  std::fprintf(stderr, "\r%-24.24s [%s%s] %zu/%zu", name.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
               std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), done, count);
  std::fflush(stderr);
}

// Reads one tick file, converts it in chunks, writes its outputs as out_dir/<base name> and prints
// a count per output; 1 when the read or the write fails, 0 otherwise.
int Convert(const std::string& file, const std::string& out_dir, bool bar) {
  std::string bytes, error;
  if (!ReadTickFile(file, bytes, &error, /*missing_is_empty=*/false)) {
    std::fprintf(stderr, "tickora-t13: %s\n", error.c_str());
    return 1;
  }
  TT13Conversion c(std::move(bytes));
  const std::string name = BaseName(file);
  while (!c.Finished()) {
    // Works in chunks so the bar can be redrawn between them; the loop ends only when Finished
    // reports true.
    c.Step(TFormConvertT2toT13::kYieldEvery * 20);
    if (bar) ShowProgress(name, c.Done(), c.Count());
  }
  // Ends the redrawn line so the summary below starts on a fresh one.
  if (bar) std::fprintf(stderr, "\n");
  const std::string base = out_dir + "/" + name;
  if (!c.WriteOutputs(base, &error)) {
    std::fprintf(stderr, "tickora-t13: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %zu records", file.c_str(), c.Count());
  // Lists only the outputs that received data; each count is the output's byte size divided by the
  // fixed record size.
  for (size_t i = 0; i < TT13Conversion::kOutputs; ++i)
    if (!c.Output(i).empty())
      std::printf(", %s %zu", BaseName(TT13Conversion::OutputName(base, i)).c_str(),
                  c.Output(i).size() / TTick13Record::kSize);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tickora-t13: tick files (.t2) into T13 trade files, one per exchange"};
  std::vector<std::string> files;
  // TICKORA_ROOT replaces the ./var default, and --root replaces both.
  std::string root = std::getenv("TICKORA_ROOT") ? std::getenv("TICKORA_ROOT") : "./var";
  std::string out_dir;
  bool quiet = false;
  app.add_option("files", files, "tick files to convert")->required();
  app.add_option("--root", root, "data root whose zelvane/intra receives the outputs (default ./var, or TICKORA_ROOT)");
  app.add_option("--out", out_dir, "directory for the outputs instead of the data root's");
  app.add_flag("--quiet", quiet, "no progress bar");
  CLI11_PARSE(app, argc, argv);
  // Without --out the outputs go to the data root's zelvane/intra folder, which is created when
  // absent.
  if (out_dir.empty()) {
    // A mistyped root must not become a new, empty one.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "tickora-t13: the data root %s does not exist (give --root DIR of a server, or --out DIR)\n",
                   root.c_str());
      return 2;
    }
    SetDataRoot(root);
    // Named as the server names its folders; an existing folder is matched whatever its case.
    const std::string intra = "\\zelvane\\intra\\";
    CheckOrMakeFullPath(intra);
    out_dir = MapPath(intra);
    // Drops a trailing '/' so that Convert's out_dir + "/" + name has no doubled slash.
    if (!out_dir.empty() && out_dir.back() == '/') out_dir.pop_back();
  }
  // The bar is drawn only when stderr is a terminal, so redirected output gets no \r redraws.
  const bool bar = !quiet && ::isatty(STDERR_FILENO);
  // Stops at the first file that fails; the files before it keep their outputs.
  for (const auto& f : files)
    if (const int rc = Convert(f, out_dir, bar); rc != 0) return rc;
  return 0;
}
