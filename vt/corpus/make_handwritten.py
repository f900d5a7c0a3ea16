#!/usr/bin/env python3
"""Writes the hand-written byte streams of the differential corpus (80x24 unless the
manifest says otherwise). Run from this folder; the outputs are committed."""

E = "\x1b"
CSI = E + "["


def fill(n_rows=24, cols=80, tag=""):
    """A screen full of distinct text so moves and erases show."""
    out = []
    for r in range(n_rows):
        s = f"{tag}{r:02d}" + "".join(chr(ord('a') + (r + c) % 26) for c in range(cols))
        out.append(s[:cols])
    return CSI + "H" + "\r\n".join(out) + CSI + "H"


def w(name, s):
    with open(name, "wb") as f:
        f.write(s.encode("utf-8") if isinstance(s, str) else s)


# Cursor movement, clamping at the edges, index/reverse index, next line.
w("cursor_moves.bin",
  "start" + CSI + "5;10Hcup" + CSI + "2Aup" + CSI + "3Bdn" + CSI + "4Cfw" + CSI + "6Dbk"
  + CSI + "Ecnl" + CSI + "2Fcpl" + CSI + "30Gcha" + CSI + "12dvpa" + CSI + "50`hpa"
  + CSI + "7;7fhvp" + CSI + "99;99Hc" + CSI + "999A!" + CSI + "999Dleft"
  + CSI + "0;0Hzero" + CSI + "H" + E + "Mreverse-at-top" + CSI + "20;1H" + E + "Dind" + E + "Enel"
  + CSI + "24;70H\n\n\nscrolled" + "\b\b\bBS" + "\rCR" + CSI + "10;40H" + CSI + "1;1H" + CSI + "A" + "top"
  + CSI + "15;15H" + CSI + "0Azero-move" + CSI + "16;22H" + CSI + "3Z" + "CBT" + CSI + "18;5Hend")

# Tab stops: defaults, set/clear, tabs at the right margin.
w("tabs.bin",
  "\tA\tB\tC\r\n" + CSI + "3g" + CSI + "5G" + E + "H" + CSI + "15G" + E + "H" + CSI + "33G" + E + "H"
  + "\r\tx\ty\tz\tw\r\n" + CSI + "15G" + CSI + "0g" + "\r\tp\tq\tr\r\n" + CSI + "3g" + "\tnone\r\n"
  + "no-stops\tend" + CSI + "5;75H\t\t\tend" + CSI + "6;1H" + "0123456789" * 8 + "\tafter"
  + CSI + "8;1H" + "a\tb" + CSI + "2Z" + "c" + CSI + "9;1H" + CSI + "44m\tbg-tab" + CSI + "0m")

# Erase in display/line and erase characters, with and without a background colour.
# Each erased row gets a marker in the last column so the capture reaches every cell.
def mark_rows(rows):
    return "".join(f"{CSI}{r};80H|" for r in rows)


w("erase_bg.bin",
  fill() + CSI + "3;20H" + CSI + "41m" + CSI + "K" + CSI + "4;20H" + CSI + "42m" + CSI + "1K"
  + CSI + "5;20H" + CSI + "43m" + CSI + "2K" + CSI + "6;10H" + CSI + "44m" + CSI + "15X"
  + CSI + "7;70H" + CSI + "45m" + CSI + "30X" + CSI + "8;1H" + CSI + "48;5;202m" + CSI + "5X"
  + CSI + "9;1H" + CSI + "48;2;10;20;30m" + CSI + "2K" + CSI + "0m"
  + CSI + "12;40H" + CSI + "46m" + CSI + "1J" + CSI + "0m" + CSI + "20;40H" + CSI + "47m" + CSI + "J"
  + CSI + "0m" + mark_rows(range(1, 25)) + CSI + "10;5H" + CSI + "7;1m" + CSI + "K" + CSI + "0mX"
  + CSI + "11;1H" + CSI + "4;31;44mU" + CSI + "3X" + CSI + "0m")

w("erase_display.bin",
  fill() + CSI + "10;10H" + CSI + "2J" + "after-2J" + CSI + "0m" + mark_rows([1, 24])
  + CSI + "5;5H" + CSI + "0J" + "ed0" + CSI + "3;3H" + CSI + "1J" + "ed1" + mark_rows([1, 2, 3, 4, 5]))

# Insert and delete characters and lines, inside and outside scroll margins.
w("ich_dch.bin",
  fill(8) + CSI + "1;10H" + CSI + "5@" + "INS" + CSI + "2;10H" + CSI + "5P" + CSI + "3;75H" + CSI + "2@"
  + CSI + "4;75H" + CSI + "10P" + CSI + "5;1H" + CSI + "44m" + CSI + "3@" + CSI + "6;1H" + CSI + "3P"
  + CSI + "0m" + CSI + "7;1H" + CSI + "30@" + CSI + "8;5H" + CSI + "200P" + mark_rows(range(1, 9))
  + CSI + "10;1H" + "abcdefghij" + CSI + "10;3H" + CSI + "@" + CSI + "P" + CSI + "2P")

w("il_dl.bin",
  fill() + CSI + "3;5H" + CSI + "2L" + "IL" + CSI + "10;1H" + CSI + "3M" + CSI + "5;20r" + CSI + "8;1H"
  + CSI + "44m" + CSI + "2L" + CSI + "0m" + "in-region" + CSI + "18;1H" + CSI + "4M" + "dl-region"
  + CSI + "22;1H" + CSI + "3L" + "outside" + CSI + "r" + CSI + "24;1H" + CSI + "L" + "bottom"
  + CSI + "1;1H" + CSI + "30M" + "all" + CSI + "r")

# Scroll margins: line feeds at the bottom of the region, SU/SD, RI at the region's top.
w("scroll_region.bin",
  fill() + CSI + "5;15r" + CSI + "15;1H" + "\n\nfeed1\nfeed2" + CSI + "5;1H" + E + "M" + E + "M" + "ri"
  + CSI + "2S" + CSI + "3T" + CSI + "42m" + CSI + "S" + CSI + "0m" + CSI + "1;1H" + "\n\n" + "above"
  + CSI + "24;1H" + "\n" + "below" + CSI + "r" + CSI + "10;1Hmargins-reset" + CSI + "20;10r" + "ignored"
  + CSI + "2;24r" + CSI + "24;1H" + "\n\nfull-width-not-top" + CSI + "r")

w("scrollback_region_top.bin",
  "".join(f"line {i}\r\n" for i in range(30)) + CSI + "1;20r" + CSI + "20;1H" + "".join(f"region {i}\n" for i in range(5))
  + CSI + "r" + CSI + "24;1H" + "".join(f"\r\nafter {i}" for i in range(5)) + CSI + "S" + CSI + "2S")

# Origin mode: addressing relative to the margins, clamping inside them.
w("origin_mode.bin",
  fill() + CSI + "6;18r" + CSI + "?6h" + "home" + CSI + "3;5Horg" + CSI + "99;1Hclamped" + CSI + "A" + CSI + "99A"
  + "top" + CSI + "5d" + "vpa" + CSI + "?6l" + "off" + CSI + "3;5Habs" + CSI + "?6h" + CSI + "r" + "resetm"
  + CSI + "?6l" + CSI + "r")

# Autowrap: pending wrap, what cancels it, wrap off, wrap flags.
w("autowrap.bin",
  "x" * 80 + "W" + CSI + "3;1H" + "y" * 80 + "\rCR" + CSI + "5;1H" + "q" * 80
  + CSI + "6;1H" + "after" + CSI + "9;1H" + CSI + "?7l" + "n" * 90
  + "END" + CSI + "?7h" + CSI + "10;75H" + "abcdefghijklmn" + CSI + "14;1H" + "t" * 240 + CSI + "20;1H" + "u" * 80)

w("wrap_scroll.bin",
  "".join(chr(ord('A') + i % 26) * (37 + i * 7 % 120) + "\r\n" for i in range(60)) + "tail" * 30)

# Insert mode: characters pushed right and off the line; wide characters
# pushed whole by narrow and wide ones typed before them.
w("insert_mode.bin",
  fill(6) + CSI + "4h" + CSI + "1;5Hins" + CSI + "2;78Hxyz" + CSI + "3;1H" + CSI + "41m" + "red"
  + CSI + "0m" + CSI + "4l" + CSI + "4;5Hover" + CSI + "4h" + CSI + "5;1H" + "\u4e2d" + CSI + "4l"
  + CSI + "6;79H" + CSI + "4h" + "ab" + CSI + "4l"
  + CSI + "8;1H#\u75d7x" + CSI + "8;1H#" + CSI + "4h2" + CSI + "4l"
  + CSI + "9;1Hab\u4e2d\u6587" + CSI + "9;2H" + CSI + "4h\u6587" + CSI + "4l"
  + CSI + "10;1H\u4e2d" + CSI + "10;1H" + CSI + "4h\u6587z" + CSI + "4l")

# Alternate screens.
w("alt_1049_active.bin",
  "".join(f"main {i}\r\n" for i in range(40)) + CSI + "31mred pen" + CSI + "5;7H" + CSI + "?1049h"
  + CSI + "0m" + "alt top" + CSI + "10;10H" + CSI + "44mblue" + CSI + "20;1H" + "".join(f"alt {i}\n" for i in range(10)))

w("alt_1049_back.bin",
  "".join(f"main {i}\r\n" for i in range(30)) + CSI + "4;9H" + CSI + "32m" + CSI + "?1049h" + CSI + "2J" + "inside"
  + CSI + "0m" + CSI + "15;15H" + CSI + "?1049l" + "back" + CSI + "0m")

w("alt_47_1047.bin",
  "primary" + CSI + "3;3H" + CSI + "?47h" + "alt47" + CSI + "?47l" + "p2" + CSI + "?1047h" + "alt1047"
  + CSI + "?1047l" + "p3" + CSI + "?1047h" + "alt-again" + CSI + "6;6H" + "stay")

w("alt_1047_clear.bin",
  "primary" + CSI + "?1047h" + "first" + CSI + "?1047l" + CSI + "?1047h" + "second" + CSI + "9;9H" + "end")

# Save and restore cursor: position, pen, origin mode, charset.
w("decsc_decrc.bin",
  CSI + "5;10H" + CSI + "1;31;44m" + E + "7" + CSI + "0m" + CSI + "20;20Hmoved" + E + "8" + "restored"
  + CSI + "0m" + CSI + "8;8H" + CSI + "s" + CSI + "1;1Hjump" + CSI + "u" + "ansi-restore"
  + CSI + "10;1H" + E + "(0" + E + "7" + E + "(B" + "abc" + E + "8" + "lqk" + E + "(B"
  + CSI + "12;1H" + E + "8" + "restore-again")

# SGR: attributes and colour forms.
sgr = []
for code, label in [("1", "bold"), ("2", "faint"), ("3", "italic"), ("4", "under"), ("5", "blink"),
                    ("7", "inverse"), ("8", "hidden"), ("9", "strike"), ("53", "over"), ("1;2", "boldfaint"),
                    ("4:2", "double"), ("4:3", "curly"), ("4:4", "dotted"), ("4:5", "dashed"), ("21", "dbl21")]:
    sgr.append(CSI + code + "m" + label + CSI + "0m ")
sgr.append("\r\n")
for i in range(8):
    sgr.append(CSI + f"3{i}m" + f"f{i}" + CSI + f"9{i}m" + f"F{i}" + CSI + f"4{i}m" + f"b{i}" + CSI + f"10{i}m" + f"B{i}")
sgr.append(CSI + "0m\r\n")
for i in range(0, 256, 5):
    sgr.append(CSI + f"38;5;{i}m" + CSI + f"48;5;{255 - i}m" + "#")
sgr.append(CSI + "0m\r\n")
for i in range(0, 256, 9):
    sgr.append(CSI + f"38;2;{i};{255 - i};{(i * 7) % 256}m" + CSI + f"48;2;{(i * 3) % 256};{i};40m" + "@")
sgr.append(CSI + "0m\r\n")
sgr.append(CSI + "38:5:196mcolon256" + CSI + "38:2::1:2:3mcolonrgb" + CSI + "48:5:21mbg" + CSI + "48:2::200:100:50mbgrgb"
           + CSI + "39mdeffg" + CSI + "49mdefbg" + CSI + "0m\r\n")
sgr.append(CSI + "1;3;4;5;7;9mall" + CSI + "22mno-bold" + CSI + "23mno-it" + CSI + "24mno-ul" + CSI + "25mno-bl"
           + CSI + "27mno-inv" + CSI + "29mno-st" + CSI + "8m" + "hid" + CSI + "28mshown" + CSI + "53mo" + CSI + "55mno-o"
           + CSI + "2m" + "faint" + CSI + "1m" + "bf" + CSI + "22m" + "none" + CSI + "m\r\n")
sgr.append(CSI + "31;1m" + "bold-red" + CSI + "m" + CSI + ";32mempty-param" + CSI + "0m"
           + CSI + "7m" + "   " + CSI + "0m" + CSI + "44m" + "   " + CSI + "0m\r\n")
sgr.append(CSI + "38;5;1mp1" + CSI + "38;5;9mp9" + CSI + "38;5;15mp15" + CSI + "48;5;8mb8" + CSI + "0m")
w("sgr.bin", "".join(sgr))

w("sgr_underline_color.bin",
  CSI + "4;58;5;196mpalette-ul" + CSI + "0m " + CSI + "4:3;58:2::10:200:30mrgb-curly" + CSI + "59mreset-ulc" + CSI + "0m")

# DEC special graphics in G0 and G1, shifted in and out.
dec = "".join(chr(c) for c in range(0x5f, 0x7f))
w("dec_graphics.bin",
  E + "(0" + dec + E + "(B" + "\r\n" + dec + "\r\n" + E + ")0" + "\x0e" + dec + "\x0f" + " ascii\r\n"
  + E + "(0" + "lqqqqqwqqqqqk\r\nx     x     x\r\ntqqqqqnqqqqqu\r\nmqqqqqvqqqqqj" + E + "(B\r\n"
  + E + "(0" + CSI + "1m" + "aaa" + CSI + "0m" + "\x0e" + "`fg~" + "\x0f" + E + "(B" + "end")

# Wide characters and combining marks, at the margin and when half overwritten.
w("wide_chars.bin",
  "\u4e2d\u6587\u5b57\u7b26 mixed \u3042\u3044\u3046 \uff21\uff22 \ud55c\uad6d\uc5b4\r\n"
  + "x" * 79 + "\u4e2d" + "after-spacer-head\r\n"
  + CSI + "6;1H" + "\u4e2d\u6587" + CSI + "6;3H" + "R"
  + CSI + "7;1H" + "e\u0301 a\u0308 n\u0303 o\u0302\u0323 \u0915\u093f " + CSI + "8;1H" + "\u4e2d\u0301 combining-on-wide"
  + CSI + "9;1H" + "ab\u4e2dcd" + CSI + "9;3H" + CSI + "@" + CSI + "12;79H" + "\u4e2d" + CSI + "13;80H" + "\u4e2d" + "z"
  + CSI + "15;1H" + CSI + "41m" + "\u4e2d" + CSI + "0m" + "\u2500\u2502\u00e9\u00df\u03a9")

w("emoji.bin",
  "\U0001F600 smile \U0001F680 rocket \u2764 heart \u2705 check\r\n"
  + "\U0001F468\u200D\U0001F469\u200D\U0001F467 zwj-family | \U0001F1FA\U0001F1F8 flag\r\n"
  + "x" * 79 + "\U0001F600" + "wrap")

# Miscellany: REP, DECALN, strings that must be swallowed, titles, bell, DECSCUSR, soft reset.
w("misc_controls.bin",
  E + "#8" + CSI + "H" + CSI + "2K" + "A" + CSI + "5b" + "\u4e2d" + "x" + CSI + "2b" + "\r\n" + CSI + "2K" + E + "]0;a title\x07" + E + "]2;other title" + E + "\\"
  + "osc-ok " + E + "]8;;http://example.org" + E + "\\" + "link" + E + "]8;;" + E + "\\" + " " + E + "]9;notify\x07"
  + E + "P1$r0m" + E + "\\" + "dcs-ok " + E + "_apc payload" + E + "\\" + "apc-ok " + E + "^pm" + E + "\\" + "pm-ok "
  + E + "Xsos" + E + "\\" + "sos-ok" + "\x07" + CSI + "2 q" + CSI + "?2026h" + "sync" + CSI + "?2026l"
  + "\r\n" + CSI + "2K" + CSI + "31m" + "red" + CSI + "0m" + CSI + "5;5H" + "aligned"
  + CSI + "?25l" + CSI + "20;20H")

# Characters inside escape and control sequences: their bytes (and DEL) are
# skipped and the sequence goes on, the next byte of it ending it; DECALN first
# shows in the rows left alone.
w("sequence_bytes.bin",
  (E + "#\u00e98" + CSI + "H"
   + "a" + E + "\u00e9" + "b" + CSI + "K\r\n"
   + "c" + E + "\u4e2dxyz" + CSI + "K\r\n"
   + E + "(\u00e90qqq" + E + "(B" + CSI + "K\r\n"
   + "d" + CSI + "3\u00e9" + "Ccuf" + CSI + "\u4e2d1;3\u00e91m" + "bold-red" + CSI + "0m" + CSI + "K\r\n"
   + "e" + CSI + "2\x7fC" + "del" + E + "\x7f" + "[2Cdel-esc" + CSI + "K\r\n"
   + E + "]0;t\u00eftle" + E + "\u00e9\\" + "after-osc " + E + "P\u00e9q" + E + "\\" + "after-dcs "
   + E + " \u00e9F" + "after-esc-sp" + CSI + "K\r\n").encode()
  + b"\x1b\x80zz\x1b\x9bAb" + (CSI + "K" + CSI + "?2\u00e95l" + CSI + "10;5H").encode())

# DCS strings: once the introducer's final byte has come, only ST ends the
# string; an escape, CAN, SUB, a control, a character or DEL inside it is part
# of it (ESC ESC \\ too). In the introducer ESC, CAN and SUB end it, and
# controls and the bytes of characters are skipped. Each row's text follows.
w("dcs_strings.bin",
  ("a" + E + "Pq" + E + "Dx" + E + "\\" + "b" + CSI + "K\r\n"
   + "c" + E + "Pq" + E + "\u00e9x" + E + "\\" + "d" + CSI + "K\r\n"
   + "e" + E + "Pq" + E + "\x7fx" + E + "[2C" + E + "\\" + "f" + CSI + "K\r\n"
   + "g" + E + "P1;2|x\x18y\x1az\r\n\x07" + E + "\\" + "h" + CSI + "K\r\n"
   + "i" + E + "Pq" + E + E + "\\x" + E + "\\" + "j" + CSI + "K\r\n"
   + "k" + E + "P$qm\u00e9\u4e2d" + E + "]0;t\x07" + E + "\\" + "l" + CSI + "K\r\n"
   + "m" + E + "P1;" + E + "D" + "n" + CSI + "K\r\n"
   + "o" + E + "P1:2q" + E + "D" + "p" + CSI + "K\r\n"
   + "q" + E + "P=1\r\u00e9\x7f;2 !q" + E + "Dx" + E + "\\" + "r" + CSI + "K\r\n"
   + "s" + E + "P1\x18" + "t" + E + "P \x1a" + "u" + E + "P?2$" + E + "[2C" + "v" + CSI + "K\r\n").encode()
  + b"w\x1bPq\x1b\x80x\x1b\x9b" + b"2C\x1b\\y" + (CSI + "K" + CSI + "20;1H").encode())

w("reset_ris.bin",
  "".join(f"history {i}\r\n" for i in range(30)) + CSI + "31;44m" + CSI + "5;20r" + CSI + "?6h" + E + "c"
  + "fresh\tdefault-tab" + E + "8" + "restored-home" + CSI + "24;1H" + "\nscrolled-after-reset")

w("cursor_hidden_pending.bin", CSI + "?25l" + CSI + "24;1H" + "p" * 80)

# The alternate screen a few columns wide: a wide character that does not fit
# skips the last column, narrow ones follow, a coloured one, the cursor left
# waiting to wrap on one (listed at 2 and 3 columns).
w("alt_wide_narrow.bin",
  CSI + "?1049h" + "\u4e2da\u6587b\u4e2d\u4e2d\r\n" + "ab\u4e2dc" + CSI + "41m" + "\u6587" + CSI + "m\r\n"
  + "x" + CSI + "4;1H" + "\u4e2d")
