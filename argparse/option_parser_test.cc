/*
 * Exercises the option classes and the parser against expected outcomes. Name lists are checked
 * against the short, long and display names they yield and the Error messages they raise. parse()
 * runs a table of argument vectors through a fixture with -h/--help, -v and -f/--file, checking
 * the positional results, the counters and the exception types. Further tests cover first-declared
 * precedence, misuse of NormalOption, the Binder's lifetime and a null option.
 */
#include "zun/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun {
namespace argparse {
namespace {

using Args = std::vector<std::string>;

// -- declarations ------------------------------------------------------------

TEST(OptionNamesTest, NameListsGiveShortLongAndDisplayName) {
  struct Case {
    const char* names;
    char shortName;
    const char* longName;
    const char* displayName;
  };
  const Case cases[] = {
      {"-h, --help", 'h', "--help", "--help"},
      {"h, help", 'h', "--help", "--help"},
      {"-h,--help", 'h', "--help", "--help"},
      {" \t-v\t ,  --verbose  ", 'v', "--verbose", "--verbose"},
      {"h", 'h', "", "-h"},
      {"-x", 'x', "", "-x"},
      {"verbose", 0, "--verbose", "--verbose"},
      {"--abcd", 0, "--abcd", "--abcd"},
      {"ab", 0, "--ab", "--ab"},
      {"a, b", 'b', "", "-b"},                 // a later short name replaces
      {"--one, two", 0, "--two", "--two"},     // and so does a later long one
      {"--", '-', "", "--"},                   // two characters: short name '-'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // A plain NormalOption always expects one argument.
    const bits::NormalOption option(c.names);
    EXPECT_EQ(option.shortName(), c.shortName);
    EXPECT_EQ(option.longName(), c.longName);
    EXPECT_EQ(option.displayName(), c.displayName);
    EXPECT_EQ(option.numArgs(), 1u);
  }
}

TEST(OptionNamesTest, BadNameListsThrowError) {
  struct Case {
    const char* names;
    const char* what;
  };
  // "" has no pieces and reaches the final check, so its message ends in ": ". " \t " is one piece
  // that trims to empty. "--x" has three characters, under the four a "--" name needs. "-help"
  // starts with a single '-' but is longer than two characters.
  const Case cases[] = {
      {nullptr, "Zero-string in option csv list"},
      {" ,--help", "Empty string in option list"},
      {"-h, ", "Empty string in option list"},
      {"-h,", "Empty string in option list"},
      {"-h,,--help", "Empty string in option list"},
      {" \t ", "Empty string in option list"},
      {"--x", "Too short long option"},
      {"-h, --x", "Too short long option"},
      {"-help", "Long option specified with only one '-'."},
      {"", "No valid option name specified: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names ? c.names : "(null)");
    try {
      bits::NormalOption option(c.names);
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(OptionNamesTest, BoolOptionTakesNoArgumentAndRunsEveryActionInOrder) {
  bits::BoolOption flag("-f");
  std::string order;
  flag.addAction([&] { order += "1"; });
  flag.addAction([&] { order += "2"; });
  // consume must leave "keep" in place, since a flag takes no value.
  Args args{"keep"};
  flag.consume(args);
  EXPECT_EQ(flag.numArgs(), 0u);
  EXPECT_EQ(order, "12");
  EXPECT_EQ(args, Args{"keep"});
}

// -- parsing -------------------------------------------------------------------

// Takes one argument and records it.
class ValueOption : public bits::NormalOption {
 public:
  // Overriding consume_arg is enough: the inherited consume takes one value and passes it here,
  // into the fixture's files.
  ValueOption(const char* names, Args& seen) : NormalOption(names), seen_(seen) {}
  void consume_arg(const std::string& value) override { seen_.push_back(value); }

 private:
  Args& seen_;
};

class ParseTest : public ::testing::Test {
 protected:
  // -v has no long name, so only its short form parses. The parser takes ownership of all three
  // options.
  void SetUp() override {
    auto help = new bits::BoolOption("-h, --help");
    help->addAction([this] { ++helps; });
    parser.append(help);
    auto verbose = new bits::BoolOption("v");
    verbose->addAction([this] { ++verboses; });
    parser.append(verbose);
    parser.append(new ValueOption("-f, --file", files));
  }

  OptionParser parser;
  int helps = 0;
  int verboses = 0;
  Args files;
};

// Names the catch clause a row must end in.
enum class Failure { None, Unknown, Missing, Parse };

TEST_F(ParseTest, Table) {
  struct Case {
    Args args;
    Args positional;
    int helps;
    int verboses;
    Args files;
    Failure failure;
    const char* what;
  };
  // An empty value after -f is refused with the base ParseError "null arg". In the "--" row, "--"
  // matches no long name, so "b" is never read. Rows that throw still list the counters reached
  // before the throw.
  const Case cases[] = {
      {{}, {}, 0, 0, {}, Failure::None, ""},
      {{"-", "x", ""}, {"-", "x", ""}, 0, 0, {}, Failure::None, ""},
      {{"-h"}, {}, 1, 0, {}, Failure::None, ""},
      {{"-hh"}, {}, 2, 0, {}, Failure::None, ""},
      {{"--help"}, {}, 1, 0, {}, Failure::None, ""},
      {{"add", "-h", "x"}, {"add", "x"}, 1, 0, {}, Failure::None, ""},
      {{"a", "-hv", "b", "-v"}, {"a", "b"}, 1, 2, {}, Failure::None, ""},
      {{"-f", "one", "b", "--file", "two"}, {"b"}, 0, 0, {"one", "two"}, Failure::None, ""},
      {{"-hf", "-v"}, {}, 1, 0, {"-v"}, Failure::None, ""},  // the value is not an option
      {{"-fv", "x"}, {}, 0, 1, {"x"}, Failure::None, ""},   // both in the cluster take from the list
      {{"a", "--", "b"}, {}, 0, 0, {}, Failure::Unknown, "Unknown option --"},
      {{"--nope"}, {}, 0, 0, {}, Failure::Unknown, "Unknown option --nope"},
      {{"--help=1"}, {}, 0, 0, {}, Failure::Unknown, "Unknown option --help=1"},
      {{"-x"}, {}, 0, 0, {}, Failure::Unknown, "Unknown option '-x'"},
      {{"-hxh"}, {}, 1, 0, {}, Failure::Unknown, "Unknown option '-x'"},  // the first -h has run
      {{"-f"}, {}, 0, 0, {}, Failure::Missing, "Too few arguments for option -f"},
      {{"-vf"}, {}, 0, 1, {}, Failure::Missing, "Too few arguments for option -f"},
      {{"--file"}, {}, 0, 0, {}, Failure::Missing, "Too few arguments for option --file"},
      {{"-f", ""}, {}, 0, 0, {}, Failure::Parse, "null arg"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // The fixture is shared by every row, so the counters and files are reset for each row.
    helps = verboses = 0;
    files.clear();
    try {
      const Args positional = parser.parse(c.args);
      EXPECT_EQ(c.failure, Failure::None);
      EXPECT_EQ(positional, c.positional);
    } catch (const UnknownOptionError& e) {
      EXPECT_EQ(c.failure, Failure::Unknown);
      EXPECT_STREQ(e.what(), c.what);
    } catch (const MissingArgumentError& e) {
      EXPECT_EQ(c.failure, Failure::Missing);
      EXPECT_STREQ(e.what(), c.what);
    } catch (const ParseError& e) {
      EXPECT_EQ(c.failure, Failure::Parse);
      EXPECT_STREQ(e.what(), c.what);
    }
    // These are checked after both outcomes, so a failing row still shows which actions ran.
    EXPECT_EQ(helps, c.helps);
    EXPECT_EQ(verboses, c.verboses);
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(ParseTest, FirstDeclaredOptionWinsAShortName) {
  int second = 0;
  auto dup = new bits::BoolOption("-h, --other");
  dup->addAction([&] { ++second; });
  parser.append(dup);
  // dup is appended after help, so "-h" goes to help, while "--other" belongs only to dup.
  parser.parse({"-h", "--other"});
  EXPECT_EQ(helps, 1);
  EXPECT_EQ(second, 1);
}

TEST(OptionMisuseTest, DeclarationErrorsOfOptionClasses) {
  // A one-argument option that nobody taught to take its argument.
  {
    OptionParser parser;
    // A plain NormalOption's consume_arg throws Error as soon as -n meets its value.
    parser.append(new bits::NormalOption("-n"));
    try {
      parser.parse({"-n", "v"});
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "internal error. consume_arg not overloaded");
    }
  }
  // More than one argument needs an own consume().
  {
    class TwoArgs : public bits::NormalOption {
     public:
      TwoArgs() : NormalOption("--pair") {}
      size_t numArgs() const override { return 2; }
    };
    TwoArgs option;
    Args args{"a", "b"};
    try {
      // The InternalError comes before args is touched, so both values remain.
      option.consume(args);
      ADD_FAILURE() << "no exception";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "internal error: consume() must be overrided for options with > 1 arguments");
    }
    EXPECT_EQ(args.size(), 2u);
  }
  // Without a long name the missing argument is named by its bare character.
  {
    bits::NormalOption option("-n");
    Args none;
    try {
      option.consume(none);
      ADD_FAILURE() << "no exception";
    } catch (const MissingArgumentError& e) {
      EXPECT_STREQ(e.what(), "Too few arguments for option n");
    }
  }
}

// -- binder ------------------------------------------------------------------------

TEST(BinderTest, BindClearsTheTargetAndRegistersAtTheEndOfTheStatement) {
  bool help = true;
  OptionParser parser;
  // The temporary Binder is destroyed at the end of this statement, appending the option; bind has
  // already cleared help.
  parser.add("-h, --help").bind(help);
  EXPECT_FALSE(help);
  EXPECT_EQ(parser.parse({"a", "--help"}), Args{"a"});
  EXPECT_TRUE(help);
}

TEST(BinderTest, TheOptionJoinsTheParserOnlyWhenTheBinderGoes) {
  bool flag = false;
  OptionParser parser;
  {
    // While the binder lives, the option stays in it, so -q is still unknown.
    auto binder = parser.add("-q");
    binder.bind(flag);
    EXPECT_THROW(parser.parse({"-q"}), UnknownOptionError);
  }
  parser.parse({"-q"});
  EXPECT_TRUE(flag);
}

TEST(BinderTest, UnboundOrBadDeclarationAddsNothing) {
  bool flag = true;
  OptionParser parser;
  // Without bind(), the Binder's destructor appends nothing.
  parser.add("-q");
  // "-bad" throws inside bind, leaving the Binder with no option to append.
  EXPECT_THROW(parser.add("-bad").bind(flag), Error);
  EXPECT_FALSE(flag);  // cleared before the names were looked at
  EXPECT_THROW(parser.parse({"-q"}), UnknownOptionError);
  EXPECT_THROW(parser.parse({"--bad"}), UnknownOptionError);
}

TEST(ParserLifetimeTest, NullOptionIsSkippedAndReportedOnDestruction) {
  ::testing::internal::CaptureStdout();
  {
    bool flag = false;
    OptionParser parser;
    // parse skips the null entry. The parser's destructor at the closing brace prints one warning,
    // captured from stdout.
    parser.append(nullptr);
    parser.add("-q, --quiet").bind(flag);
    // "--quiet" after the positional "x" sets the flag again.
    EXPECT_EQ(parser.parse({"-q", "x", "--quiet"}), Args{"x"});
    EXPECT_TRUE(flag);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "WARNING: nullptr in _option vector ???\n");
}

}  // namespace
}  // namespace argparse
}  // namespace zun
