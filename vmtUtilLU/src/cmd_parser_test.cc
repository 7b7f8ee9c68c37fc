/*
 * Tests CmdParser end to end: the usage text and its column layout, how full names spread when
 * subcommands are added, what the default createSession answers for each kind of argument list,
 * the error classes, and the static argument helpers. RecordingLeaf keeps every argument list it
 * is given and answers "leaf" with 0. DocumentedLeaf writes into the protected info_ and syntax_
 * streams as a real command would. Most tests walk a table of cases under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "zun/cmd_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zun/option_parser.h"

namespace zun {
namespace {

using Args = std::vector<std::string>;

// Fixed trailer that every usage text ends with; the tests compare it byte for byte.
const char* const kClosing =
    "Use @<TPZ name> to specify an TPZ, e.g. dvex @VORA log status *\n"
    "If TPZ name is not specified, the command will try to find a controller \n"
    "by looking at the agent expression and if this fails it will run on \n"
    "the default controller.\n";

// A leaf that records what it was given.
class RecordingLeaf : public CmdParser {
 public:
  // With listed false, isListed reports false and a parent's usage leaves this child out entirely.
  RecordingLeaf(const std::string& name, const std::string& description, bool listed = true)
      : CmdParser(name, description), listed_(listed) {}
  bool isListed() const override { return listed_; }
  // Each call is appended to calls. The OutputCmdSession with "leaf" and 0 lets the parent's
  // dispatch test tell that this leaf was reached.
  std::unique_ptr<CmdSession> createSession(const Args& args) override {
    calls.push_back(args);
    return std::make_unique<OutputCmdSession>("leaf", 0);
  }
  std::vector<Args> calls;

 private:
  bool listed_;
};

// A leaf that adds its own lines, as real commands do.
class DocumentedLeaf : public CmdParser {
 public:
  // Whatever the constructor streams into info_ and syntax_ is placed in usage after the first
  // line of the matching section.
  DocumentedLeaf() : CmdParser("fru", "Manage known FRUs") {
    info_ << "   More about it\n";
    syntax_ << "   status     Show them\n";
  }
};

// -- usage ---------------------------------------------------------------------

TEST(CmdParserUsageTest, NodeWithoutChildrenHasOnlyInfoSyntaxAndClosing) {
  // A node with no children prints neither a Global options block nor a Subcommands block, only
  // Info, Syntax and kClosing.
  const CmdParser node("fru", "Manage known FRUs of tracecontroller");
  EXPECT_EQ(node.usage(), std::string("\n"
                                      "Info:\n"
                                      "  Manage known FRUs of tracecontroller\n"
                                      "\n"
                                      "Syntax:\n"
                                      "  fru [--help] [@<TPZ Name>] <subcmd>\n"
                                      "\n") +
                              kClosing);
}

// Each subclass line keeps its own leading spaces and follows that section's generated first line.
TEST(CmdParserUsageTest, SubclassLinesFollowTheFirstLineOfEachSection) {
  const DocumentedLeaf leaf;
  EXPECT_EQ(leaf.usage(), std::string("\nInfo:\n  Manage known FRUs\n   More about it\n\n"
                                      "Syntax:\n  fru [--help] [@<TPZ Name>] <subcmd>\n   status     Show them\n\n") +
                              kClosing);
}

// Each name is padded to the width and then followed by one space, while the @<TPZ> row is padded
// to the width alone. With "fru" and "ab" the longest name is 3, so the width is raised to 12:
// "fru" gets 9 spaces of padding plus one. A 20-character name gives a width of 20. A 40-character
// name caps the width at 30 and is followed by just the single space.
TEST(CmdParserUsageTest, ColumnWidthFollowsTheLongestNameBetween12And30) {
  const std::string name20(20, 'n');
  const std::string name40(40, 'x');
  struct Case {
    const char* title;
    std::vector<std::string> children;
    std::string block;
  };
  const Case cases[] = {
      {"short names: 12",
       {"fru", "ab"},
       "  Global options:\n"
       "    -h | --help  Output usage instructions\n"
       "    @<TPZ>      Specify TPZ. E.g. bbts @VORA SUBCMD\n\n"
       "  Subcommands:\n"
       "    fru          d-fru\n"
       "    ab           d-ab\n"
       "\n"},
      {"20 characters: 20",
       {name20},
       "  Global options:\n"
       "    -h | --help          Output usage instructions\n"
       "    @<TPZ>              Specify TPZ. E.g. bbts @VORA SUBCMD\n\n"
       "  Subcommands:\n"
       "    " + name20 + " d-" + name20 + "\n"
       "\n"},
      {"40 characters: 30, the name overflows",
       {"fru", name40},
       "  Global options:\n"
       "    -h | --help                    Output usage instructions\n"
       "    @<TPZ>                        Specify TPZ. E.g. bbts @VORA SUBCMD\n\n"
       "  Subcommands:\n"
       "    fru                            d-fru\n"
       "    " + name40 + " d-" + name40 + "\n"
       "\n"},
  };
  // A fresh root for each case, so children from earlier cases do not widen the column.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CmdParser root("bbts", "Base band trace session.");
    for (const std::string& child : c.children) {
      // The "d-" descriptions make every row's text predictable from its name.
      root.addSubcommand(std::make_shared<RecordingLeaf>(child, "d-" + child));
    }
    EXPECT_EQ(root.usage(), "\nInfo:\n  Base band trace session.\n\n"
                            "Syntax:\n  bbts [--help] [@<TPZ Name>] <subcmd>\n\n" +
                                c.block + kClosing);
  }
}

// Both the unlisted child's name and its description must be absent, not only its row.
TEST(CmdParserUsageTest, UnlistedChildIsLeftOutOfTheList) {
  CmdParser root("bbts", "Base band trace session.");
  root.addSubcommand(std::make_shared<RecordingLeaf>("fru", "shown"));
  root.addSubcommand(std::make_shared<RecordingLeaf>("hidden", "not shown", false));
  const std::string usage = root.usage();
  EXPECT_NE(usage.find("    fru          shown\n"), std::string::npos);
  EXPECT_EQ(usage.find("hidden"), std::string::npos);
  EXPECT_EQ(usage.find("not shown"), std::string::npos);
}

// fullName is set when addSubcommand runs, as the parent's current fullName, a space and the
// child's name. It is not recomputed later, which is why deep stays "late deep" after late joins
// root.
TEST(CmdParserUsageTest, FullNamesAreFixedWhenAdded) {
  auto root = std::make_shared<CmdParser>("bbts", "root");
  auto x = std::make_shared<CmdParser>("x", "inner");
  auto y = std::make_shared<CmdParser>("y", "leaf");
  EXPECT_EQ(x->fullName(), "x");
  root->addSubcommand(x);  // top down: y learns the whole path
  x->addSubcommand(y);
  EXPECT_EQ(x->fullName(), "bbts x");
  EXPECT_EQ(y->fullName(), "bbts x y");
  // The TPZ example row in Global options is built from the node's full name.
  EXPECT_NE(x->usage().find("Specify TPZ. E.g. bbts x @VORA SUBCMD\n"), std::string::npos);
  EXPECT_NE(root->usage().find("Specify TPZ. E.g. bbts @VORA SUBCMD\n"), std::string::npos);

  auto late = std::make_shared<CmdParser>("late", "");
  auto deep = std::make_shared<CmdParser>("deep", "");
  late->addSubcommand(deep);  // bottom up: deep keeps what it was given
  root->addSubcommand(late);
  EXPECT_EQ(late->fullName(), "bbts late");
  EXPECT_EQ(deep->fullName(), "late deep");
}

// -- createSession -------------------------------------------------------------

TEST(CmdParserSessionTest, DefaultAnswersWithTextAndReturnValue) {
  // Two levels, root to fru to status. Both usages are taken once and reused as the expected
  // texts.
  auto root = std::make_shared<CmdParser>("bbts", "Base band trace session.");
  auto fru = std::make_shared<CmdParser>("fru", "inner");
  auto leaf = std::make_shared<RecordingLeaf>("status", "leaf");
  root->addSubcommand(fru);
  fru->addSubcommand(leaf);
  const std::string usage = root->usage();
  const std::string fruUsage = fru->usage();

  struct Case {
    Args args;
    std::string text;  // as printed, newline of the output session included
    uint8_t returnValue;
  };
  // Any case whose first argument is missing or empty reports that a subcommand is needed and
  // returns 1. -h or --help counts only as the first argument, and then the usage alone is printed
  // with 0. Any other dash argument is an unknown option and returns 1. A name that matches no
  // child returns 2, even an @ argument.
  const Case cases[] = {
      {{}, "bbts needs a subcommand.\n" + usage + "\n", 1},
      {{""}, "bbts needs a subcommand.\n" + usage + "\n", 1},
      {{"", "fru"}, "bbts needs a subcommand.\n" + usage + "\n", 1},
      {{"-h"}, usage + "\n", 0},
      {{"--help", "fru"}, usage + "\n", 0},
      {{"-x"}, "Unknown option '-x'.\n" + usage + "\n", 1},
      {{"--verbose"}, "Unknown option '--verbose'.\n" + usage + "\n", 1},
      {{"nope", "-h"}, "No such subcommand. 'nope'\n" + usage + "\n", 2},
      {{"@VORA", "fru"}, "No such subcommand. '@VORA'\n" + usage + "\n", 2},
      {{"fru"}, "fru needs a subcommand.\n" + fruUsage + "\n", 1},
      {{"fru", "--help"}, fruUsage + "\n", 0},  // the child answers its own help
      {{"fru", "status"}, "leaf\n", 0},
  };
  for (const Case& c : cases) {
    std::string title;
    for (const std::string& a : c.args) title += "[" + a + "]";
    SCOPED_TRACE(title);
    std::unique_ptr<CmdSession> session = root->createSession(c.args);
    // Every case answers with an OutputCmdSession; the ASSERT ends the case before a null is
    // dereferenced.
    auto* output = dynamic_cast<OutputCmdSession*>(session.get());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->text(), c.text);
    EXPECT_EQ(output->returnValue(), c.returnValue);
  }
}

// Of two children named alike, the first one added gets the call. It receives exactly the
// arguments after its name, with "-h" and the empty string passed on untouched.
TEST(CmdParserSessionTest, ChildGetsTheArgumentsAfterItsName) {
  CmdParser root("bbts", "");
  auto leaf = std::make_shared<RecordingLeaf>("fru", "");
  root.addSubcommand(std::make_shared<RecordingLeaf>("fru", "first of the name wins"));
  root.addSubcommand(leaf);
  // subcommands() keeps insertion order, so index 0 is the first "fru".
  auto first = std::static_pointer_cast<RecordingLeaf>(root.subcommands()[0]);
  root.createSession({"fru", "add", "-h", ""});
  EXPECT_EQ(first->calls, (std::vector<Args>{{"add", "-h", ""}}));
  EXPECT_TRUE(leaf->calls.empty());
}

// Binding code to a CmdParserError reference needs CmdParserErrorCode to derive from it, and the
// dynamic_cast checks the same for NotImplementedError.
TEST(CmdParserSessionTest, ErrorClassesCarryTextAndReturnValue) {
  const CmdParserErrorCode code("text", 7);
  EXPECT_STREQ(code.what(), "text");
  EXPECT_EQ(code.returnValue(), 7);
  const CmdParserError& base = code;
  EXPECT_STREQ(base.what(), "text");
  const NotImplementedError notImplemented("no");
  EXPECT_NE(dynamic_cast<const CmdParserError*>(&notImplemented), nullptr);
}

// -- argument parsing -------------------------------------------------------------

enum class Outcome { Value, Invalid, OutOfRange, ArgumentError };

// parseNumber takes a number base from its prefix: "0x1F" is 31 and "010" is octal 8. It accepts
// values up to 4294967295. One more, or a much longer number, raises out_of_range with the text
// "stoul". An empty string, a sign, trailing characters, a bare "0x" or a trailing space raise
// invalid_argument "Invalid number format". "abc" raises invalid_argument with the text "stoul".
TEST(CmdParserArgumentsTest, Number) {
  struct Case {
    const char* text;
    Outcome outcome;
    uint32_t value;
    const char* what;
  };
  const Case cases[] = {
      {"0", Outcome::Value, 0, ""},
      {"42", Outcome::Value, 42, ""},
      {"0x1F", Outcome::Value, 31, ""},
      {"010", Outcome::Value, 8, ""},
      {"4294967295", Outcome::Value, 4294967295u, ""},
      {"4294967296", Outcome::OutOfRange, 0, "stoul"},
      {"99999999999999999999999", Outcome::OutOfRange, 0, "stoul"},
      {"", Outcome::Invalid, 0, "Invalid number format"},
      {"-1", Outcome::Invalid, 0, "Invalid number format"},
      {"12a", Outcome::Invalid, 0, "Invalid number format"},
      {"0x", Outcome::Invalid, 0, "Invalid number format"},
      {"5 ", Outcome::Invalid, 0, "Invalid number format"},
      {"abc", Outcome::Invalid, 0, "stoul"},
  };
  // Each case must end in exactly one of the three outcomes. An exception of any other type
  // escapes the loop and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const uint32_t value = CmdParser::parseNumber(c.text);
      EXPECT_EQ(c.outcome, Outcome::Value);
      EXPECT_EQ(value, c.value);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.outcome, Outcome::Invalid);
      EXPECT_STREQ(e.what(), c.what);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.outcome, Outcome::OutOfRange);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

// The bounds are inclusive ("1" in [1, 1] passes). The messages start with the label argument,
// here "port". Text that cannot be converted at all ends in invalid_argument or out_of_range with
// the text "stoull".
TEST(CmdParserArgumentsTest, NumberInRange) {
  struct Case {
    const char* text;
    int64_t min;
    int64_t max;
    Outcome outcome;
    int64_t value;
    const char* what;
  };
  const Case cases[] = {
      {"80", 1, 65535, Outcome::Value, 80, ""},
      {"0x10", 0, 16, Outcome::Value, 16, ""},
      {"-1", -5, 5, Outcome::Value, -1, ""},  // all ones, compared as signed
      {"1", 1, 1, Outcome::Value, 1, ""},
      {"70000", 1, 65535, Outcome::Invalid, 0, "port 70000 is not in range [1, 65535]"},
      {"0", 1, 65535, Outcome::Invalid, 0, "port 0 is not in range [1, 65535]"},
      {"-6", -5, 5, Outcome::Invalid, 0, "port -6 is not in range [-5, 5]"},
      {"8x", 0, 100, Outcome::Invalid, 0, "port 8x is not a number"},
      {"", 0, 100, Outcome::Invalid, 0, "stoull"},
      {"99999999999999999999999", 0, 100, Outcome::OutOfRange, 0, "stoull"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const int64_t value = CmdParser::parseNumberInRange("port", c.text, c.min, c.max);
      EXPECT_EQ(c.outcome, Outcome::Value);
      EXPECT_EQ(value, c.value);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.outcome, Outcome::Invalid);
      EXPECT_STREQ(e.what(), c.what);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.outcome, Outcome::OutOfRange);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

// Colons are skipped and exactly 12 hex digits of either case are needed. "0:01:122:A:AB::BCC"
// joins to "001122ABBCC"-style digits 0,01,122,A,AB,BCC, which is "001122AABBCC". Too few or too
// many digits, a non-hex digit, dashes or an empty string raise invalid_argument naming the label
// and the text.
TEST(CmdParserArgumentsTest, MacAddress) {
  using Mac = std::array<uint8_t, 6>;
  struct Case {
    const char* text;
    bool valid;
    Mac mac;
  };
  const Case cases[] = {
      {"00:11:22:aa:BB:cc", true, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"001122aabbcc", true, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"0:01:122:A:AB::BCC", true, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"00:11:22:aa:bb", false, {}},
      {"00:11:22:aa:bb:cc:dd", false, {}},
      {"00:11:22:aa:bb:cg", false, {}},
      {"00-11-22-aa-bb-cc", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(CmdParser::parseMacAddress("mac", c.text), c.mac);
      EXPECT_TRUE(c.valid);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.valid);
      EXPECT_EQ(e.what(), std::string("mac ") + c.text + " is not a valid mac address");
    }
  }
}

// The split happens at the first match: "a=b=c" keeps "b=c" after it. With "::" in "a::b" the
// match is at index 1 and the second part starts at index 2. An empty text with an empty separator
// gives two empty parts.
TEST(CmdParserArgumentsTest, SeparatorSplit) {
  struct Case {
    const char* text;
    const char* separator;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"a=b", "=", "a", "b"},
      {"a=b=c", "=", "a", "b=c"},
      {"=x", "=", "", "x"},
      {"x=", "=", "x", ""},
      {"a::b", "::", "a", ":b"},  // one character after the start of the separator
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.separator);
    const auto parts = CmdParser::splitAtSeparator(c.text, c.separator);
    EXPECT_EQ(parts.first, c.before);
    EXPECT_EQ(parts.second, c.after);
  }
  // Without a separator, splitAtSeparator throws argparse::ArgumentError; ADD_FAILURE marks the
  // test failed if nothing is thrown.
  try {
    CmdParser::splitAtSeparator("ab", "=");
    ADD_FAILURE() << "no exception";
  } catch (const argparse::ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Missing separator in argument");
  }
}

}  // namespace
}  // namespace zun
