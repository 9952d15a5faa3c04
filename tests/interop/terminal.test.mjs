// A terminal that was fed a program's output, and another that was fed our snapshot of it, must look the same.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { test } from "node:test";
import unicode from "@xterm/addon-unicode11";
import xterm from "@xterm/headless";

const driver = `${process.env.ORVANE_BUILD_DIR}/test-bin/terminal_driver`;
const CSI = "\x1b[";

// Repeatable, so that a failure names its seed.
class Random {
  constructor(seed) {
    this.state = seed;
  }
  below(limit) {
    this.state = (Math.imul(this.state, 1664525) + 1013904223) >>> 0;
    return Math.floor((this.state / 2 ** 32) * limit);
  }
  pick(choices) {
    return choices[this.below(choices.length)];
  }
}

// Our snapshot after each of `parts`, which are cut into writes at random places.
function snapshots(cols, rows, parts, random) {
  const input = [`open ${cols} ${rows}\n`];
  for (const part of parts) {
    for (let at = 0; at < part.length; ) {
      const piece = part.subarray(at, at + 1 + random.below(random.pick([3, 200])));
      input.push(`write ${piece.length}\n`, piece);
      at += piece.length;
    }
    input.push("snapshot\n");
  }
  const options = { input: Buffer.concat(input.map((item) => Buffer.from(item))), env: {}, maxBuffer: Infinity };
  return execFileSync(driver, options).toString().split("\0");
}

function openTerminal(cols, rows) {
  const terminal = new xterm.Terminal({ cols, rows, scrollback: 20000, allowProposedApi: true, logLevel: "off" });
  terminal.loadAddon(new unicode.Unicode11Addon());
  terminal.unicode.activeVersion = "11";
  return terminal;
}

const feed = (terminal, bytes) => new Promise((resolve) => terminal.write(bytes, resolve));

// Underline shapes and colours, links, the cursor's visibility and the mouse encoding have no public accessors.
function describeCell(terminal, cell) {
  const text = cell.getChars() || " ";
  const background = [cell.getBgColorMode(), cell.getBgColor()];
  if (text === " " && !cell.isUnderline()) return [text, background].join();
  const flags = ["Bold", "Dim", "Italic", "Blink", "Inverse", "Invisible", "Strikethrough", "Overline"];
  const link = cell.hasExtendedAttrs() && terminal._core._oscLinkService.getLinkData(cell.extended.urlId);
  return [
    text,
    background,
    [cell.getFgColorMode(), cell.getFgColor()],
    flags.filter((flag) => cell[`is${flag}`]()),
    cell.isUnderline() ? [cell.getUnderlineStyle(), cell.getUnderlineColor()] : [],
    link ? [link.id, link.uri] : [],
  ].join();
}

function describe(terminal) {
  const buffer = terminal.buffer.active;
  const lines = Array.from({ length: buffer.length }, (_, row) => buffer.getLine(row));
  const cells = (line) => Array.from({ length: terminal.cols }, (_, col) => describeCell(terminal, line.getCell(col)));
  // A snapshot does not carry these.
  const { applicationKeypadMode, insertMode, ...modes } = terminal.modes;
  return {
    screen: buffer.type,
    cells: lines.map((line) => cells(line).join(" | ")),
    cursor: [buffer.cursorY, Math.min(buffer.cursorX, terminal.cols - 1), terminal._core.coreService.isCursorHidden],
    modes: { ...modes, mouseEncoding: terminal._core.coreMouseService.activeEncoding },
  };
}

async function compare(cols, rows, parts, random) {
  const taken = snapshots(cols, rows, parts, random);
  const live = openTerminal(cols, rows);
  for (const [index, part] of parts.entries()) {
    const redrawn = openTerminal(cols, rows);
    await Promise.all([feed(live, part), feed(redrawn, taken[index])]);
    try {
      assert.deepEqual(describe(redrawn), describe(live));
    } catch (error) {
      const output = JSON.stringify(Buffer.concat(parts.slice(0, index + 1)).toString().slice(-400));
      throw new Error(`${cols}x${rows}, after ...${output}\n${error.message}`);
    }
  }
}

// Recorded at 80x24 with TERM=xterm-256color.
const recordings = new URL("recordings/", import.meta.url);
for (const name of readdirSync(recordings).filter((name) => name.endsWith(".raw"))) {
  test(`recording ${name}`, async () => {
    const bytes = readFileSync(new URL(name, recordings));
    const parts = [];
    for (let at = 0; at < bytes.length; at += parts.at(-1).length) {
      const end = bytes.indexOf(CSI, at + Math.ceil(bytes.length / 30));
      parts.push(bytes.subarray(at, end < 0 ? bytes.length : end));
    }
    await compare(80, 24, parts, new Random(1));
  });
}

// Each generator makes one random step of a program's output.
const count = (random) => random.pick(["", 0, 1, 2, 3, 5, 40]);
const sequence = (finals) => (random) => CSI + count(random) + random.pick(finals);
const oneOf = (...choices) => (random) => random.pick(choices);
const mode = (...modes) => (random) => `${CSI}?${random.pick(modes)}${random.pick("hl")}`;

const text = oneOf("a", "word ", "a longer run of text", "é", "Привет", `z${CSI}3b`);
const wideText = oneOf("世", "界面", "😀", "e\u0301", "世\u0308");
const lineControl = oneOf("\r\n", "\r\n", "\n", "\r", "\x1bD", "\x1bE", "\x1bM");
const tab = oneOf("\t", "\t", "\x1bH", `${CSI}g`, `${CSI}3g`, `${CSI}2I`, `${CSI}Z`);
const position = (random) => `${CSI}${count(random)};${count(random)}${random.pick("Hf")}`;
const erase = (random) => CSI + random.pick(["", 0, 1, 2]) + random.pick("JKKK");
const region = (random) => `${CSI}${count(random)};${count(random)}r`;
const charset = oneOf("\x1b(0", "\x1b(B", "\x1b)0", "\x1b)B", "\x0e", "\x0f");
const link = oneOf("\x1b]8;;https://a.test/\x07", "\x1b]8;id=1;file:///b;c\x1b\\", "\x1b]8;;\x07");
const ignored = oneOf("\x1b]0;title\x07", "\x1bP$qm\x1b\\", "\x1b_Ga\x1b\\", `${CSI}6n`, `${CSI}>4;2m`, `${CSI}2 q`, "\x07");
const color = oneOf(`${CSI}m`, `${CSI}31m`, `${CSI}44m`, `${CSI}1;102m`);
const savedCursor = (random) => `\x1b7${position(random)}${color(random)}\x1b8`;

function style(random) {
  const byte = () => random.below(256);
  const extended = (code) => [
    `${code};5;${byte()}`,
    `${code}:5:${byte()}`,
    `${code};2;${byte()};${byte()};${byte()}`,
    `${code}:2::${byte()}:${byte()}:${byte()}`,
  ];
  const codes = [0, 1, 2, 3, 4, 5, 7, 8, 9, 21, 22, 23, 24, 25, 27, 28, 29, 39, 49, 53, 55, `4:${random.below(6)}`];
  codes.push(random.pick([30, 40, 90, 100]) + random.below(8), ...[38, 48, 58].flatMap(extended));
  return `${CSI}${Array.from({ length: 1 + random.below(4) }, () => random.pick(codes)).join(";")}m`;
}

// Kept apart where terminals disagree: on the style of a blanked half of a wide character, the background of lines
// scrolled down, a cursor saved before a scroll, and a link that is open while the display is erased.
const mixes = {
  styles: [text, style, style, lineControl, ignored],
  links: [text, link, color, lineControl, position, sequence("@PX")],
  cursor: [text, lineControl, tab, position, sequence("ABCDEFG`ade"), oneOf("\b"), mode(7), savedCursor, charset],
  editing: [text, text, color, lineControl, position, erase, sequence("@PXLMS"), oneOf(`${CSI}4h`, `${CSI}4l`)],
  wide: [text, wideText, wideText, lineControl, position, erase, sequence("@PXCD")],
  regions: [text, lineControl, lineControl, position, region, sequence("ABLMST")],
  origin: [text, lineControl, position, region, mode(6), sequence("LMST")],
  screens: [text, color, lineControl, position, mode(47, 1047), oneOf(`${CSI}3J`)],
  fullScreen: [text, color, lineControl, (random) => `${CSI}?1049h${position(random)}${text(random)}${CSI}?1049l`],
  modes: [text, mode(1, 7, 25, 1004, 2004), oneOf(`${CSI}?1000;1006h`, `${CSI}?1002h`, `${CSI}?1000;1002;1006l`, `${CSI}!p`)],
};

for (const [name, generators] of Object.entries(mixes)) {
  test(`generated: ${name}`, async () => {
    for (let seed = 1; seed <= 25; seed++) {
      const random = new Random(seed * 7919);
      const part = () => Buffer.from(Array.from({ length: 6 }, () => random.pick(generators)(random)).join(""));
      await compare(5 + random.below(20), 2 + random.below(7), Array.from({ length: 20 }, part), random);
    }
  });
}
