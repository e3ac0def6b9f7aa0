/*
 * Feeds YAML texts to decodeSandboxConfig() and compares the result as one string. In the table
 * tests, check() passes each input to decoded(), which returns either the profile as render()
 * prints it or "error: " and the message. Expected errors come in two forms: type, merge and
 * duplicate-key errors are collected and listed by line under "yaml: unmarshal errors:", while
 * syntax errors and bad base64 end the work with a single line. The tests on alias fan-out and
 * deep nesting also bound the time taken.
 */
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "profile/profile.h"
#include "profile/yaml_doc.h"

namespace tessgate::profile {
namespace {

// Entries are not escaped. An empty entry stays visible, so {"A", ""} gives ["A",""] and differs
// from a list with one entry.
std::string quoted(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + list[i] + "\"";
  return out + "]";
}

// The fields that differ from the defaults, so each expectation shows only
// what a case is about; "{}" is the all-default profile.
std::string render(const SandboxConfig& c) {
  std::string out;
  auto add = [&](std::string part) { out += (out.empty() ? "" : " ") + part; };
  if (!c.CWD.empty()) add("cwd=\"" + c.CWD + "\"");
  if (!c.Filesystem.RO.empty()) add("ro=" + quoted(c.Filesystem.RO));
  if (!c.Filesystem.ROX.empty()) add("rox=" + quoted(c.Filesystem.ROX));
  if (!c.Filesystem.RW.empty()) add("rw=" + quoted(c.Filesystem.RW));
  if (!c.Filesystem.RWX.empty()) add("rwx=" + quoted(c.Filesystem.RWX));
  if (!c.Env.empty()) add("env=" + quoted(c.Env));
  if (c.Network.Unrestricted) add("net=true");
  return out.empty() ? "{}" : out;
}

// Both outcomes share one string, so a profile where an error was expected shows up in the failure
// text, and the other way round.
std::string decoded(std::string_view yaml) {
  Result<SandboxConfig> c = decodeSandboxConfig(yaml);
  return c ? render(*c) : "error: " + c.error().message;
}

// The views point at string literals, which outlive the table. A view made from a literal ends at
// its first NUL byte, so an input holding NULs cannot be written as a Case.
struct Case {
  std::string_view yaml;
  std::string_view want;  // render() of the profile, or "error: " and the message
};

void check(const std::vector<Case>& cases) {
  // EXPECT lets the remaining cases run after a mismatch, and the input is printed because the
  // cases have no names.
  for (const Case& c : cases) EXPECT_EQ(decoded(c.yaml), c.want) << "input:\n" << c.yaml;
}

TEST(Decode, DocumentsAndDefaults) {
  // An empty text, a lone comment and a null root all leave the defaults. The byte order mark is a
  // literal of its own because a hex escape takes as many hex digits as follow, and the "c" of
  // "cwd" would be read as part of \xBF.
  check({
      {"", "{}"},
      {"  \n# only a comment\n\n", "{}"},
      {"---\n", "{}"},
      {"--- ~\n", "{}"},
      {"null\n", "{}"},
      {"cwd: /a\nro: [/x]\n", "cwd=\"/a\""},  // ro is no key of the root
      {"\xEF\xBB\xBF"
       "cwd: /bom\n",
       "cwd=\"/bom\""},
      // Only the first document counts, and what follows it is never read.
      {"cwd: /first\n---\ncwd: /second\n", "cwd=\"/first\""},
      {"cwd: /first\n--- [\n@ not yaml {\n", "cwd=\"/first\""},
      {"cwd: /first\n...\n--- !!seq\ncwd: [", "cwd=\"/first\""},
  });
}

// Handles ASCII only: each character becomes one two-byte unit with a zero high byte, so 'c' is 63
// 00 in little-endian order and 00 63 in big-endian order. The mark in front is the only hint of
// which order was used.
std::string utf16(std::string_view ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) {
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

TEST(Decode, Utf16SelectedByByteOrderMark) {
  const std::string_view text = "cwd: /w\nenv: [A, B]\n";
  EXPECT_EQ(decoded(utf16(text, false)), "cwd=\"/w\" env=[\"A\",\"B\"]");
  EXPECT_EQ(decoded(utf16(text, true)), "cwd=\"/w\" env=[\"A\",\"B\"]");
}

TEST(Decode, KeysAreExactAndUnknownOnesIgnored) {
  // "CWD" and "Cwd" differ in case from the field name and from each other, so they neither set it
  // nor count as duplicates. A key that is a sequence is passed over, since only scalar keys are
  // matched with fields.
  check({
      {"CWD: /a\nCwd: /b\nEnv: [X]\n", "{}"},
      {"comment: anything\nfilesystem:\n  notes: [1, 2]\n  ro: [/usr]\nnetwork:\n  extra: {a: b}\n",
       "ro=[\"/usr\"]"},
      {"\"cwd\": /quoted-key\n", "cwd=\"/quoted-key\""},
      {"? [complex, key]\n: value\ncwd: /a\n", "cwd=\"/a\""},
      // The value of an ignored key is never decoded.
      {"x: !!binary '***'\ncwd: /a\n", "cwd=\"/a\""},
  });
}

TEST(Decode, TextFieldsKeepScalarsAsWritten) {
  // Text is copied from the scalar rather than from a parsed value, so 1.50 keeps its zero and
  // 0x1F does not become 31. The resolved type matters only for null. White space inside !!binary
  // is skipped, which lets the two-line block give the single text "/usr". In the mixed env list
  // the three plain null words are dropped while '' and "~" stay, so seven entries become four.
  check({
      {"cwd: 1.50", "cwd=\"1.50\""},
      {"cwd: 0x1F", "cwd=\"0x1F\""},
      {"cwd: 2024-01-31", "cwd=\"2024-01-31\""},
      {"cwd: true", "cwd=\"true\""},
      {"cwd: 0123", "cwd=\"0123\""},
      {"cwd: 'it''s'", "cwd=\"it's\""},
      {"cwd: \"a\\tb\\u00e9\"", "cwd=\"a\tb\xC3\xA9\""},
      {"cwd: >\n  folded\n  line\n", "cwd=\"folded line\n\""},
      {"cwd: |-\n  /a\n  /b\n", "cwd=\"/a\n/b\""},
      {"cwd: !!binary L3Vzci9sb2NhbA==", "cwd=\"/usr/local\""},
      {"cwd: !!binary |\n  L3Vz\n  cg==\n", "cwd=\"/usr\""},
      {"cwd: !!str 12", "cwd=\"12\""},
      {"cwd: !custom tagged", "cwd=\"tagged\""},
      // Null scalars leave the text empty; a quoted null word is text.
      {"cwd: ~", "{}"},
      {"cwd:", "{}"},
      {"cwd: NULL", "{}"},
      {"cwd: !!null", "{}"},
      {"cwd: '~'", "cwd=\"~\""},
      {"cwd: \"null\"", "cwd=\"null\""},
      {"env: [A, ~, null, Null, '', \"~\", !!binary QkM=]", "env=[\"A\",\"\",\"~\",\"BC\"]"},
      {"env:\n  -\n  - HOME\n  - \n", "env=[\"HOME\"]"},
  });
}

TEST(Decode, ListsTakeSequencesOnly) {
  check({
      {"filesystem:\n  ro:\n    - /usr\n    - /etc\n  rox: [/bin]\n  rw: []\n  rwx: [\"{CWD}/\"]\n",
       "ro=[\"/usr\",\"/etc\"] rox=[\"/bin\"] rwx=[\"{CWD}/\"]"},
      {"env:\n", "{}"},
      {"env: ~\n", "{}"},
      {"env: /usr\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `/usr` into list of strings"},
      {"env: 1\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1` into list of strings"},
      {"env: \"\"\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `` into list of strings"},
      {"filesystem:\n  rw: {a: b}\n",
       "error: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!map into list of strings"},
      {"env:\n  - A\n  - [B]\n  - {C: D}\n",
       "error: yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!map into string"},
      {"cwd: [a]\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string"},
  });
}

TEST(Decode, UnrestrictedTakesBooleanWords) {
  // Quoted "yes" and "on" count because the YAML 1.1 words are compared before the resolved tag is
  // required to be !!bool. A quoted true passes only with an explicit !!bool tag.
  for (const char* word : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                           "'yes'", "\"On\"", "'y'", "!!bool true", "!!bool 'true'"}) {
    EXPECT_EQ(decoded(std::string("network: {unrestricted: ") + word + "}"), "net=true") << word;
  }
  // False is also the default, so "{}" shows only that the word was accepted and did not turn the
  // field on. The empty word leaves the key with a null value.
  for (const char* word : {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off",
                           "OFF", "'no'", "\"OFF\"", "~", "null", ""}) {
    EXPECT_EQ(decoded(std::string("network: {unrestricted: ") + word + "}"), "{}") << word;
  }
  struct Bad {
    const char* word;
    const char* shown;
  };
  // Quoting or !!str makes true and false plain strings. A !!binary scalar skips the word lists
  // and is reported as written, not decoded.
  for (const Bad& b : {Bad{"'true'", "!!str `true`"}, Bad{"\"false\"", "!!str `false`"},
                       Bad{"1", "!!int `1`"}, Bad{"0", "!!int `0`"}, Bad{"tRUE", "!!str `tRUE`"},
                       Bad{"yes please", "!!str `yes please`"}, Bad{"!!str true", "!!str `true`"},
                       Bad{"!!binary eWVz", "!!binary `eWVz`"}, Bad{"[true]", "!!seq"}}) {
    EXPECT_EQ(decoded(std::string("network:\n  unrestricted: ") + b.word),
              std::string("error: yaml: unmarshal errors:\n  line 2: cannot unmarshal ") + b.shown +
                  " into bool")
        << b.word;
  }
}

TEST(Decode, RecordsAndRootTakeMappings) {
  // The root and both sections follow the same rule: null keeps the defaults, a mapping is read,
  // anything else is a type error. The quoted '~' in the last case is a string and not null, so it
  // fails where the plain one passes.
  check({
      {"filesystem:\nnetwork: ~\ncwd: /a\n", "cwd=\"/a\""},
      {"filesystem: [/usr]\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into mapping"},
      {"network: true\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!bool `true` into mapping"},
      {"just text\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `just text` into mapping"},
      {"- cwd: /a\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into mapping"},
      {"'~'\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `~` into mapping"},
  });
}

TEST(Decode, DuplicateKeysClashWhateverTheirQuoting) {
  check({
      {"cwd: /a\n\"cwd\": /b\n",
       "error: yaml: unmarshal errors:\n"
       "  line 2: mapping key \"cwd\" already defined at line 1"},
      {"note: 1\ncwd: /a\n'note': 2\n",
       "error: yaml: unmarshal errors:\n"
       "  line 3: mapping key \"note\" already defined at line 1"},
      {"filesystem:\n  ro: []\n  rw: []\n  ro: [/x]\n",
       "error: yaml: unmarshal errors:\n"
       "  line 4: mapping key \"ro\" already defined at line 2"},
      {"&k cwd: /a\n*k : /b\n",
       "error: yaml: unmarshal errors:\n"
       "  line 2: mapping key \"cwd\" already defined at line 1"},
      // Two merge keys are two keys with the same text.
      {"a: &a {cwd: /a}\n<<: *a\n<<: *a\n",
       "error: yaml: unmarshal errors:\n"
       "  line 3: mapping key \"<<\" already defined at line 2"},
      // A key with a line break or quote stays on its error line.
      {"\"a\\n\\\"b\": 1\n\"a\\n\\\"b\": 2\n",
       "error: yaml: unmarshal errors:\n"
       "  line 2: mapping key \"a\\n\\\"b\" already defined at line 1"},
      // Different texts never clash, even when both are null words.
      {"~: 1\nnull: 2\n'': 3\n", "{}"},
  });
}

TEST(Decode, AnchorsAliasesAndMerges) {
  // An unknown anchor is found while parsing, so its message has no list of errors. For merges,
  // the keys of a mapping are all taken before those of the mappings it merges, and the first one
  // seen wins. In the nested case the root has neither cwd nor env; b is visited next and gives
  // cwd=/b, then c adds env=[C], while its cwd comes too late.
  check({
      {"x: &p /opt\ncwd: *p\nfilesystem: {ro: [*p, /b], rw: *list}\n",
       "error: yaml: line 3: unknown anchor 'list' referenced"},
      {"x: &p /opt\nl: &l [/l1, /l2]\ncwd: *p\nfilesystem: {ro: [*p, /b], rw: *l}\nenv: *l\n",
       "cwd=\"/opt\" ro=[\"/opt\",\"/b\"] rw=[\"/l1\",\"/l2\"] env=[\"/l1\",\"/l2\"]"},
      // Keys of the mapping itself win over merged ones, before or after <<.
      {"base: &b {ro: [/base], rw: [/base]}\nfilesystem:\n  ro: [/own]\n  <<: *b\n",
       "ro=[\"/own\"] rw=[\"/base\"]"},
      {"base: &b {ro: [/base], rw: [/base]}\nfilesystem:\n  <<: *b\n  ro: [/own]\n",
       "ro=[\"/own\"] rw=[\"/base\"]"},
      // In a list of merges the earlier mapping wins.
      {"a: &a {ro: [/a]}\nb: &b {ro: [/b], rox: [/b]}\nfilesystem: {<<: [*a, *b]}\n",
       "ro=[\"/a\"] rox=[\"/b\"]"},
      // Merges nest: a merged mapping's own keys beat what it merges itself.
      {"c: &c {cwd: /c, env: [C]}\nb: &b {<<: *c, cwd: /b}\n<<: *b\n", "cwd=\"/b\" env=[\"C\"]"},
      {"<<: {cwd: /inline}\n", "cwd=\"/inline\""},
      {"'<<': {cwd: /quoted}\n", "{}"},  // quoted: an ordinary, unknown key
      // A merged value that loses is not decoded, so its type does not matter.
      {"bad: &bad {cwd: [x]}\n<<: *bad\ncwd: /ok\n", "cwd=\"/ok\""},
      {"<<: /str\n",
       "error: yaml: unmarshal errors:\n"
       "  line 1: map merge requires map or sequence of maps as the value"},
      {"a: &a {cwd: /a}\n<<: [*a, [x]]\n",
       "error: yaml: unmarshal errors:\n"
       "  line 2: map merge requires map or sequence of maps as the value"},
      // An anchor is not yet defined inside its own node.
      {"env: &e [a, *e]\n", "error: yaml: line 1: unknown anchor 'e' referenced"},
      // A later anchor of the same name replaces the earlier one.
      {"a: &x /one\nb: &x /two\ncwd: *x\n", "cwd=\"/two\""},
  });
}

TEST(Decode, SyntaxAndFatalErrorsAreOneLineAndEndDecoding) {
  check({
      {"cwd: [a\n",
       "error: yaml: line 2: did not find expected ',' or ']'"
       " (while parsing a flow sequence at line 1)"},
      {"cwd: a\n b: c\n", "error: yaml: line 2: mapping values are not allowed in this context"},
      {"cwd: \"open\n",
       "error: yaml: line 2: found unexpected end of stream"
       " (while scanning a quoted scalar at line 1)"},
      {"cwd: /a\n\nenv: [\x01]\n", "error: yaml: line 3: control characters are not allowed"},
      {"cwd: /a\nenv: [\xFF]\n", "error: yaml: line 2: invalid leading UTF-8 octet"},
      // Type errors before a syntax error are not reported with it.
      {"cwd: [a]\nenv: x\nro: [\n",
       "error: yaml: line 4: did not find expected node content"
       " (while parsing a flow node at line 4)"},
      {"cwd: !!binary abc\n",
       "error: yaml: line 1: cannot decode !!binary `abc`: invalid base64 text"},
      {"cwd: [a]\nenv: [!!binary 'a*==']\n",
       "error: yaml: line 2: cannot decode !!binary `a*==`: invalid base64 text"},
  });
}

TEST(Decode, CollectsEveryTypeAndDuplicateErrorInLineOrder) {
  const std::string_view yaml =
      "filesystem:\n"
      "  ro: /usr\n"
      "  rw: [[nested]]\n"
      "  ro: []\n"
      "network:\n"
      "  unrestricted: maybe\n"
      "cwd: {a: 1}\n"
      "env: |\n"
      "  A\n"
      "  B\n"
      "note: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
      "filesystem: {}\n";
  EXPECT_EQ(decoded(yaml),
            "error: yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `/usr` into list of strings\n"
            "  line 3: cannot unmarshal !!seq into string\n"
            "  line 4: mapping key \"ro\" already defined at line 2\n"
            "  line 6: cannot unmarshal !!str `maybe` into bool\n"
            "  line 7: cannot unmarshal !!map into string\n"
            "  line 8: cannot unmarshal !!str `A\\nB\\n` into list of strings\n"
            "  line 12: mapping key \"filesystem\" already defined at line 1");
  // Long scalars are cut at a character boundary.
  EXPECT_EQ(decoded("env: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
                    "filesystem: {rw: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                    "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9}\n"),
            "error: yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `aaaaaaaaaaaaaaaaaaaaa...` into list of strings\n"
            "  line 2: cannot unmarshal !!str `\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...` into list of strings");
}

// Nine levels of ten-fold references name 10^9 entries; a decoder that copied
// aliased nodes would never finish. The bound only catches such a hang.
TEST(Decode, AliasFanOutCostsNoMoreThanTheText) {
  std::string yaml = "m0: &m0 {rw: [/w]}\nl0: &l0 [/x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = std::to_string(level - 1);
    std::string merges, items;
    for (int i = 0; i < 10; ++i) {
      merges += (i ? ", *m" : "*m") + prev;
      items += (i ? ", *l" : "*l") + prev;
    }
    yaml += "m" + std::to_string(level) + ": &m" + std::to_string(level) + " {<<: [" + merges +
            "]}\nl" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + items + "]\n";
  }
  const auto start = std::chrono::steady_clock::now();
  // Each mapping is visited once per field walk, so ten visits, m9 down to m0, are enough to reach
  // the one "rw".
  EXPECT_EQ(decoded(yaml + "filesystem: *m9\n"), "rw=[\"/w\"]");
  // Ten entries of one line with the same fault are reported once.
  EXPECT_EQ(decoded(yaml + "env: *l9\n"),
            "error: yaml: unmarshal errors:\n  line 20: cannot unmarshal !!seq into string");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Found when a 400 KB run of "[" kept the scanner busy for minutes.
TEST(Decode, NestingIsBounded) {
  // With the root counted, depth 1000 means 999 brackets. The key is an unknown one, so "{}" shows
  // that the parser accepted the nesting and nothing more.
  auto nested = [](size_t depth) {  // the root mapping is one level
    return "comment: " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "\n";
  };
  EXPECT_EQ(decoded(nested(yaml::kMaxNesting)), "{}");
  EXPECT_EQ(decoded(nested(yaml::kMaxNesting + 1)),
            "error: yaml: line 1: nesting deeper than 1000 levels");
  const auto start = std::chrono::steady_clock::now();
  // The brackets are not closed, yet the nesting error is the one expected: parsing has to stop at
  // the limit and not run on to the end of the text.
  EXPECT_EQ(decoded("env: " + std::string(400000, '[')),
            "error: yaml: line 1: nesting deeper than 1000 levels");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Decode, ReportsIgnoredKeysWithTheirPlace) {
  std::vector<IgnoredKey> ignored;
  // Passing a list asks for the skipped keys. They are added as each mapping is walked, so the
  // order here follows the document: the root's "comment", then "notes" while "filesystem" is
  // read, then "proxy".
  Result<SandboxConfig> c = decodeSandboxConfig(
      "comment: x\nfilesystem:\n  ro: [/a]\n  notes: y\nnetwork:\n  proxy: z\ncwd: /w\n", &ignored);
  // ASSERT, because the next line reads the profile and must not do so after an error.
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(render(*c), "cwd=\"/w\" ro=[\"/a\"]");
  std::vector<std::string> got;
  for (const IgnoredKey& k : ignored) {
    // Keys of the root have an empty section, so their text begins with "/".
    got.push_back(k.section + "/" + k.key + "@" + std::to_string(k.line));
  }
  // The extra parentheses keep the macro from taking the commas inside the braces as separators of
  // its own arguments.
  EXPECT_EQ(got, (std::vector<std::string>{"/comment@1", "filesystem/notes@4", "network/proxy@6"}));
}

}  // namespace
}  // namespace tessgate::profile
