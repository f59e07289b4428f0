// What the consent dialogs show of an agent's request must be what runs: argument boundaries,
// empty arguments and every character that could hide or reorder text.
import assert from "node:assert/strict";
import { test } from "node:test";
import { commandLine, envVariables, quoteArg, visibleText } from "../src/shared/agent_request.js";

test("a command line shows each argument as its own word, hidden characters as escapes", () => {
  const cases = [
    [
      "plain ASCII stays as it is",
      "git",
      ["log", "-n", "3", "--format=%H", "a/b.txt", "user@host:22"],
      "git log -n 3 --format=%H a/b.txt user@host:22",
    ],
    ["a space inside an argument", "cat", ["my file.txt"], 'cat "my file.txt"'],
    ["leading and trailing spaces", "echo", [" x ", "  "], 'echo " x " "  "'],
    ["an empty argument", "printf", ["%s", ""], 'printf %s ""'],
    ["quotes and backslashes", "sh", ['say "hi"', "C:\\dir", "it's"], 'sh "say \\"hi\\"" "C:\\\\dir" "it\'s"'],
    ["newline", "echo", ["one\ntwo"], 'echo "one\\ntwo"'],
    ["tab and carriage return", "echo", ["a\tb\r"], 'echo "a\\tb\\r"'],
    ["ESC", "echo", ["\x1b[2Jcleared"], 'echo "\\x1B[2Jcleared"'],
    ["NUL and DEL", "echo", ["a\x00b\x7f"], 'echo "a\\x00b\\x7F"'],
    ["a C1 control", "echo", ["\u009b31m"], 'echo "\\x9B31m"'],
    ["right-to-left override", "cat", ["notes\u202Etxt.exe"], 'cat "notes\\u202Etxt.exe"'],
    ["left-to-right isolate and its end", "rm", ["\u2066-rf /\u2069"], 'rm "\\u2066-rf /\\u2069"'],
    ["right-to-left mark", "echo", ["a\u200Fb"], 'echo "a\\u200Fb"'],
    ["zero-width space", "curl", ["https://exa\u200Bmple.com"], 'curl "https://exa\\u200Bmple.com"'],
    ["zero-width joiner, word joiner, BOM", "x", ["a\u200Db\u2060c\uFEFF"], 'x "a\\u200Db\\u2060c\\uFEFF"'],
    ["no-break and ideographic spaces", "x", ["a\u00A0b\u3000c"], 'x "a\\xA0b\\u3000c"'],
    ["line and paragraph separators", "x", ["a\u2028b\u2029"], 'x "a\\u2028b\\u2029"'],
    ["an invisible tag character beyond the BMP", "x", ["ok\u{E0041}"], 'x "ok\\u{E0041}"'],
    ["a lone surrogate", "x", ["\uD800"], 'x "\\uD800"'],
    ["visible non-ASCII letters are drawn, quoted", "echo", ["Olá", "日本"], 'echo "Olá" "日本"'],
    ["a program with a space in its path", "/opt/my tools/run", [], '"/opt/my tools/run"'],
    ["an empty program", "", ["x"], '"" x'],
  ];
  for (const [what, command, args, shown] of cases) {
    assert.equal(commandLine({ command, args }), shown, what);
  }
});

test("two requests that run differently never read the same", () => {
  const lines = [
    { command: "echo", args: ["a b"] },
    { command: "echo", args: ["a", "b"] },
    { command: "echo", args: ["a", "b", ""] },
    { command: "echo", args: ['a" "b'] },
    { command: "echo", args: ["a\\", "b"] },
    { command: "echo", args: ["a\u00A0b"] },
    { command: "echo", args: ["a\\x20b"] },
    { command: "echo", args: ["a\u202Eb"] },
    { command: "echo", args: ["a\\u202Eb"] },
  ].map(commandLine);
  assert.equal(new Set(lines).size, lines.length, lines.join(" | "));
});

test("missing or odd arguments are read safely", () => {
  assert.equal(commandLine({ command: "ls" }), "ls");
  assert.equal(commandLine({ command: "ls", args: "not a list" }), "ls");
  assert.equal(commandLine(null), '""');
  assert.equal(quoteArg(null), '""');
});

test("free text (agent name, item) shows hidden characters as escapes and keeps the rest", () => {
  assert.equal(visibleText("Build bot"), "Build bot");
  assert.equal(visibleText("GitHub\u202Ebot\n"), "GitHub\\u202Ebot\\n");
  assert.equal(visibleText(undefined), "");
});

test("extra variables show their names and references, never a literal value", () => {
  const request = {
    env_keys: ["API_TOKEN", "DB_PASSWORD", "ODD NAME", "SPOOF", "MISSING"],
    env_refs: {
      API_TOKEN: null,
      DB_PASSWORD: "kelvo://Work/Database/password",
      "ODD NAME": "kelvo://Personal vault/Mail\u202E",
      // A value the event should never carry; shown as a literal all the same.
      SPOOF: "hunter2",
    },
  };
  assert.deepEqual(envVariables(request), [
    { name: "API_TOKEN", ref: null },
    { name: "DB_PASSWORD", ref: "kelvo://Work/Database/password" },
    { name: '"ODD NAME"', ref: '"kelvo://Personal vault/Mail\\u202E"' },
    { name: "SPOOF", ref: null },
    { name: "MISSING", ref: null },
  ]);
  // An older event without references: names only.
  assert.deepEqual(envVariables({ env_keys: ["A"] }), [{ name: "A", ref: null }]);
  assert.deepEqual(envVariables({}), []);
  // A name that collides with an object's own properties is not taken from the prototype.
  assert.deepEqual(envVariables({ env_keys: ["toString"], env_refs: {} }), [{ name: "toString", ref: null }]);
});
