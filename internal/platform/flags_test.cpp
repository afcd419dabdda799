/*
 * Runs the option parser over tables of argument lists and compares targets, remaining arguments,
 * error texts and printed output. A fixture supplies a set with one option of each kind and
 * captures what it prints. Most tests build a fresh fixture for each parse, as parsed values
 * persist in the targets. The process-ending wrapper is tested separately with exit assertions.
 */
#include "internal/platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lw::platform {
namespace {

// A set with one option of each kind, writing to a string.
struct Fixture {
  std::string out_path;
  // Starts as the opposite of the option's default, so the defaults test can tell that the
  // definition really wrote to it; scale does the same with 0 against 640.
  bool force = true;
  int scale = 0;
  int64_t big = 0;
  double fps = 0;
  std::ostringstream output;
  // Holds pointers to the members above, which therefore have to stay in place while it is in use.
  FlagSet fs{"tool"};

  Fixture() {
    fs.String(&out_path, "out", "dev/key", "where to write");
    fs.Bool(&force, "force", false, "overwrite");
    fs.Int(&scale, "scale", 640, "pixels");
    fs.Int(&big, "big", 0, "a large number");
    fs.Float(&fps, "sample-fps", 2, "frames per second");
    fs.SetOutput(&output);
  }
};

TEST(Flags, DefinitionSetsDefaults) {
  Fixture f;
  EXPECT_EQ(f.out_path, "dev/key");
  EXPECT_FALSE(f.force);
  EXPECT_EQ(f.scale, 640);
  EXPECT_EQ(f.fps, 2.0);
  // Parsing no arguments is a success and yields no remaining arguments.
  EXPECT_FALSE(f.fs.Parse({}));
  EXPECT_TRUE(f.fs.Args().empty());
}

TEST(Flags, ValueSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool force;
    int scale;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, then the expected out, force and scale, then what is left over.
  // Fields that a row does not touch carry the fixture's defaults: "dev/key", false and 640.
  const Case cases[] = {
      {{"-out", "a.key"}, "a.key", false, 640, {}},
      {{"--out", "a.key"}, "a.key", false, 640, {}},
      {{"-out=a.key"}, "a.key", false, 640, {}},
      {{"--out=a=b"}, "a=b", false, 640, {}},
      {{"-out="}, "", false, 640, {}},
      {{"-out", "-force"}, "-force", false, 640, {}},  // the next argument is the value
      {{"-force"}, "dev/key", true, 640, {}},
      {{"--force=true"}, "dev/key", true, 640, {}},
      {{"-force=F"}, "dev/key", false, 640, {}},
      {{"-force", "false"}, "dev/key", true, 640, {"false"}},  // never takes the next argument
      {{"-scale", "-3"}, "dev/key", false, -3, {}},
      {{"-scale=+7"}, "dev/key", false, 7, {}},
      {{"-force", "x", "-scale", "1"}, "dev/key", true, 640, {"x", "-scale", "1"}},
      {{"-force", "--", "-scale", "1"}, "dev/key", true, 640, {"-scale", "1"}},
      {{"-", "-force"}, "dev/key", false, 640, {"-", "-force"}},
      {{"-out", "x", "-out", "y"}, "y", false, 640, {}},  // the last one wins
  };
  for (const auto& c : cases) {
    // Parse does not restore defaults, so a shared fixture would carry one row's values into the
    // next.
    Fixture f;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Error err = f.fs.Parse(c.args);
    ASSERT_FALSE(err) << joined << ": " << err.message();
    EXPECT_EQ(f.out_path, c.out) << joined;
    EXPECT_EQ(f.force, c.force) << joined;
    EXPECT_EQ(f.scale, c.scale) << joined;
    EXPECT_EQ(f.fs.Args(), c.rest) << joined;
    // A successful parse prints nothing.
    EXPECT_EQ(f.output.str(), "") << joined;
  }
}

TEST(Flags, NumbersAndRanges) {
  Fixture f;
  // The lowest 64-bit value also shows that an argument with a leading dash is taken as a value
  // when the option needs one.
  ASSERT_FALSE(f.fs.Parse({"-sample-fps", "0.35", "-big", "-9223372036854775808"}));
  EXPECT_DOUBLE_EQ(f.fps, 0.35);
  EXPECT_EQ(f.big, INT64_MIN);
  Fixture g;
  // 2147483647 is the largest int and must still be accepted; the error table below tries the
  // number after it.
  ASSERT_FALSE(g.fs.Parse({"-sample-fps=1e1", "-scale=2147483647"}));
  EXPECT_DOUBLE_EQ(g.fps, 10);
  EXPECT_EQ(g.scale, 2147483647);
}

TEST(Flags, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Covers both kinds of failure: "2147483648" is a number too large for an int and is out of
  // range, while "inf" is turned away by the character check and is a parse error. In the last row
  // two valid options come first, and parsing stops at -bogus without looking at "later".
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {{"-scale", "abc"}, "invalid value \"abc\" for flag -scale: parse error"},
      {{"-scale", "1.5"}, "invalid value \"1.5\" for flag -scale: parse error"},
      {{"-scale", ""}, "invalid value \"\" for flag -scale: parse error"},
      {{"-scale=2147483648"}, "invalid value \"2147483648\" for flag -scale: value out of range"},
      {{"-big=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -big: value out of range"},
      {{"-sample-fps", "fast"}, "invalid value \"fast\" for flag -sample-fps: parse error"},
      {{"-sample-fps", "inf"}, "invalid value \"inf\" for flag -sample-fps: parse error"},
      {{"-sample-fps", "1e999"}, "invalid value \"1e999\" for flag -sample-fps: value out of range"},
      {{"---out=x"}, "bad flag syntax: ---out=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-force", "-out=a", "-bogus", "later"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(Is(err, ErrHelp)) << c.message;
    // Usage prints the defined defaults and not the current values, so the text matches even when
    // earlier options have already changed their targets.
    EXPECT_EQ(f.output.str(), c.message + "\n" + f.fs.Usage());
  }
}

TEST(Flags, HelpPrintsUsageOnly) {
  for (std::string arg : {"-h", "-help", "--help", "--h=1"}) {
    Fixture f;
    // Help ends parsing at once, so the undefined -nope after it is not reported. In "--h=1" the
    // value is ignored.
    Error err = f.fs.Parse({"-force", arg, "-nope"});
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.output.str(), f.fs.Usage()) << arg;
  }
  // A program that defines -h itself gets its own option.
  bool h = false;
  std::ostringstream sink;
  FlagSet fs("x");
  fs.Bool(&h, "h", false, "human");
  fs.SetOutput(&sink);
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(Flags, UsageListsOptionsSortedWithDefaults) {
  Fixture f;
  // Entries come in name order, not definition order. -big and -force show no default because
  // theirs are 0 and false; only the string default is quoted.
  EXPECT_EQ(f.fs.Usage(),
            "Usage of tool:\n"
            "  -big int\n"
            "    \ta large number\n"
            "  -force\n"
            "    \toverwrite\n"
            "  -out string\n"
            "    \twhere to write (default \"dev/key\")\n"
            "  -sample-fps float\n"
            "    \tframes per second (default 2)\n"
            "  -scale int\n"
            "    \tpixels (default 640)\n");
  bool v = false;
  FlagSet one("one");
  // Combines three layout rules: a one-letter boolean keeps its help on the same line, a line
  // break in the help is followed by the indent, and a true default is shown without quotes.
  one.Bool(&v, "v", true, "verbose\noutput");
  EXPECT_EQ(one.Usage(), "Usage of one:\n  -v\tverbose\n    \toutput (default true)\n");
}

TEST(Flags, NullOutputDiscards) {
  Fixture f;
  f.fs.SetOutput(nullptr);
  // Only the printing is suppressed; the error is still returned.
  EXPECT_TRUE(f.fs.Parse({"-nope"}));
  EXPECT_TRUE(Is(f.fs.Parse({"-h"}), ErrHelp));
  EXPECT_EQ(f.output.str(), "");
}

TEST(Flags, RedefinitionIsAProgrammingError) {
  Fixture f;
  bool again = false;
  // The name alone has to be unique: "force" is refused although the target is a different
  // variable.
  EXPECT_THROW(f.fs.Bool(&again, "force", false, "again"), std::logic_error);
}

TEST(Flags, ParseOrExitEndsTheProcess) {
  auto run = [](std::vector<std::string> args) {
    std::string out;
    FlagSet fs("tool");
    fs.String(&out, "out", "", "where");
    std::vector<char*> argv{const_cast<char*>("tool")};
    // These pointers refer to the strings in args, which the lambda owns by value, so they stay
    // valid throughout the call.
    for (auto& a : args) argv.push_back(a.data());
    ParseOrExit(fs, static_cast<int>(argv.size()), argv.data());
    std::exit(7);  // parsing succeeded and the program went on
  };
  // EXPECT_EXIT runs the statement in a child process, so std::exit does not end the test program.
  // The pattern is matched against standard error, where the set writes because SetOutput is not
  // called.
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "Usage of tool:");
  EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of tool:");
  EXPECT_EXIT(run({"-out"}), ::testing::ExitedWithCode(2), "flag needs an argument: -out");
  // "rest" ends the options without an error, so ParseOrExit returns and the lambda reaches its
  // own exit with 7, a status distinct from 0 and 2.
  EXPECT_EXIT(run({"-out", "x", "rest"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace lw::platform
