// The man pages as `man` shows them: clean under groff's warnings, and
// talvern(1) naming the same options as `talvern --help`.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

namespace {

const std::string kPages[] = {std::string(TALVERN_SOURCE_DIR) + "/src/app/talvern.1",
                              std::string(TALVERN_SOURCE_DIR) + "/src/xfer/talvern-xfer.1"};

// Standard output (and with `with_errors` standard error) of a shell command.
std::string Output(const std::string& command, bool with_errors = false) {
  // An empty result can mean no output, a failed popen or a failed command, since the exit status
  // is dropped. Callers that compare results must therefore check for emptiness themselves.
  std::string out;
  FILE* pipe = ::popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::set<std::string> LongOptions(const std::string& text) {
  // A letter must follow the dashes, so a bare "--" is no option, and "--log-time=relative" yields
  // "--log-time".
  static const std::regex option("--[A-Za-z][A-Za-z0-9-]*");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) found.insert(it->str());
  return found;
}

// The text of one section of a page rendered as plain text.
std::string Section(const std::string& page, const std::string& heading) {
  // The fixed width keeps the caller's terminal from deciding the wrapping, and col -b strips
  // overstrikes that would keep a heading from matching.
  const std::string text = Output("MANWIDTH=200 man -l '" + page + "' | col -b");
  const size_t start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  // The 2 covers the line ends around the heading: "\nNAME\n" found at 10 puts the body at 16.
  const size_t body = start + heading.size() + 2;
  const std::regex next_heading("\n[A-Z][A-Z ]+\n");
  std::smatch m;
  const std::string rest = text.substr(body);
  return std::regex_search(rest, m, next_heading) ? rest.substr(0, m.position()) : rest;
}

TEST(ManPagesTest, GroffFindsNothingToWarnAbout) {
  for (const std::string& page : kPages) {
    // With -z groff prints no page, so whatever comes back is a diagnostic.
    EXPECT_EQ(Output("groff -man -ww -z -Tutf8 '" + page + "'", true), "") << page;
    EXPECT_FALSE(Section(page, "NAME").empty()) << page;
  }
}

TEST(ManPagesTest, TalvernsPageAndHelpNameTheSameOptions) {
  const std::set<std::string> from_help = LongOptions(Output(std::string(TALVERN_BINARY_DIR) + "/talvern --help"));
  const std::set<std::string> from_page = LongOptions(Section(kPages[0], "OPTIONS"));
  // Two empty sets would compare equal, so a program that failed to run has to be caught here.
  ASSERT_FALSE(from_help.empty());
  EXPECT_EQ(from_help, from_page);
}

TEST(ManPagesTest, TalvernXfersPageDescribesEveryOptionOfItsUsage) {
  const std::set<std::string> from_usage = LongOptions(Output(std::string(TALVERN_BINARY_DIR) + "/talvern-xfer --help"));
  const std::set<std::string> from_page = LongOptions(Section(kPages[1], "OPTIONS"));
  ASSERT_FALSE(from_usage.empty());
  // Checked one way only: the page may name options that the usage leaves out.
  for (const std::string& option : from_usage) EXPECT_TRUE(from_page.count(option)) << option;
}

}  // namespace
