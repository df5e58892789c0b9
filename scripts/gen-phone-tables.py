#!/usr/bin/python3
# Generates services/phone_tables.cpp, the phone-number module's built-in
# tables, from public numbering-plan data in Debian's packages:
#   python3-phonenumbers            patterns, lengths, formats, territories
#   mobile-broadband-provider-info  mobile country codes per country
# Usage: scripts/gen-phone-tables.py [output]   (default services/phone_tables.cpp)
#        scripts/gen-phone-tables.py --texts    (each pool entry's offset and text)
#
# The output depends on the data alone: every list is sorted, so a rerun
# over the same packages reproduces the file byte for byte. The script fails
# (exit 1) when the texts need more than 31 characters, when a pool offset or
# a row index outgrows its field, or when a length set cannot be laid out.
#
# Number types of the pattern rows (the metadata types they stand for):
#   0 general description of the country
#   2 fixed line        3 mobile        4 VoIP        5 toll free
#   6 premium rate and shared cost
#   7 personal number, UAN, pager and voicemail
import os
import re
import re._parser as sre_parse
import sys
import xml.etree.ElementTree as ET

import phonenumbers
from phonenumbers import PhoneMetadata
from phonenumbers.geocoder import _region_display_name

PROVIDERS = "/usr/share/mobile-broadband-provider-info/serviceproviders.xml"

# (number type, type mask, metadata descriptions merged into the row)
# The general row comes last: on equal trims the first row's type is kept.
TYPES = [
    (2, 1, ["fixed_line"]),
    (3, 2, ["mobile"]),
    (4, 4, ["voip"]),
    (5, 16, ["toll_free"]),
    (6, 32, ["premium_rate", "shared_cost"]),
    (7, 64, ["personal_number", "uan", "pager", "voicemail"]),
    (0, 8, ["general_desc"]),
]

# Names the geocoding data lacks.
EXTRA_NAMES = {"AC": "Ascension Island", "TA": "Tristan da Cunha", "XK": "Kosovo"}
NONGEO_NAMES = {
    800: "International Freephone", 808: "International Shared Cost", 870: "Inmarsat",
    878: "Universal Personal Telecommunications", 881: "Global Mobile Satellite System",
    882: "International Networks", 883: "International Networks", 888: "OCHA",
    979: "International Premium Rate",
}

MCC_FIRST, MCC_LAST = 202, 750
POOL_LIMIT = 0xFFFF  # offsets are u16; 0xFFFF means "no pattern"
MAX_ALPHABET = 31


def fail(msg):
    sys.stderr.write("gen-phone-tables: %s\n" % msg)
    sys.exit(1)


# ---------------------------------------------------------------------------
# Metadata
# ---------------------------------------------------------------------------

def all_metadata():
    """(iso, metadata) for every region and non-geographic code."""
    out = [(r, PhoneMetadata.metadata_for_region(r)) for r in sorted(phonenumbers.SUPPORTED_REGIONS)]
    for code in sorted(phonenumbers.COUNTRY_CODES_FOR_NON_GEO_REGIONS):
        out.append(("001", PhoneMetadata.metadata_for_nongeo_region(code)))
    return out


def region_name(iso, meta):
    if iso == "001":
        return NONGEO_NAMES[meta.country_code]
    return _region_display_name(iso, "en") or EXTRA_NAMES[iso]


def main_region(code):
    return phonenumbers.COUNTRY_CODE_TO_REGION_CODE[code][0]


def expand_prefixes(pattern):
    """The literal digit prefixes a leading-digits expression stands for."""
    def seq(items):
        outs = [""]
        for op, av in items:
            outs = [a + b for a in outs for b in item(op, av)]
            if len(outs) > 64:
                fail("leading digits %s expand too far" % pattern)
        return outs

    def item(op, av):
        if op == sre_parse.LITERAL:
            return [chr(av)]
        if op == sre_parse.IN:
            chars = []
            for iop, iav in av:
                if iop == sre_parse.LITERAL:
                    chars.append(chr(iav))
                elif iop == sre_parse.RANGE:
                    chars.extend(chr(c) for c in range(iav[0], iav[1] + 1))
                else:
                    fail("leading digits %s: unsupported class" % pattern)
            return sorted(set(chars))
        if op == sre_parse.SUBPATTERN:
            return seq(av[3])
        if op == sre_parse.BRANCH:
            return [s for branch in av[1] for s in seq(branch)]
        fail("leading digits %s: unsupported item %s" % (pattern, op))

    return sorted(set(seq(sre_parse.parse(pattern))))


def length_layout(lengths, where):
    """(minimum, maximum, exact[4]) for a set of lengths: the longest run of
    consecutive lengths as the range, the others exact."""
    s = sorted(set(lengths))
    if len(s) <= 4:
        return 0, 0, s + [0] * (4 - len(s))
    best = (0, 0)
    i = 0
    while i < len(s):
        j = i
        while j + 1 < len(s) and s[j + 1] == s[j] + 1:
            j += 1
        if j - i > best[1] - best[0]:
            best = (i, j)
        i = j + 1
    lo, hi = s[best[0]], s[best[1]]
    rest = [x for x in s if x < lo or x > hi]
    if len(rest) > 4:
        fail("%s: lengths %s do not fit a range and four exact lengths" % (where, s))
    return lo, hi, rest + [0] * (4 - len(rest))


# ---------------------------------------------------------------------------
# Pools: each entry is a size byte (the text needs at most 16 x size bytes,
# its NUL included) and the text packed at 5 bits per symbol.
# ---------------------------------------------------------------------------

class Pool:
    def __init__(self, name):
        self.name = name
        self.texts = []
        self.offsets = {}

    def add(self, text):
        if text not in self.offsets:
            self.offsets[text] = None
            self.texts.append(text)

    def layout(self, alphabet):
        data = bytearray()
        for text in self.texts:
            self.offsets[text] = len(data)
            size = (len(text) + 1 + 15) // 16
            if size > 255:
                fail("%s: text of %d characters is too long" % (self.name, len(text)))
            data.append(size)
            data.extend(pack(alphabet, text))
        if len(data) > POOL_LIMIT - 1:
            fail("%s: %d bytes do not fit u16 offsets" % (self.name, len(data)))
        self.data = bytes(data)


def pack(alphabet, text):
    out = bytearray()
    acc = bits = 0
    for sym in [alphabet.index(c) + 1 for c in text] + [0]:
        acc |= sym << bits
        bits += 5
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


# ---------------------------------------------------------------------------
# Formats
# ---------------------------------------------------------------------------

def digit_run(kind, n):
    out = ""
    while n > 9:
        out += kind + "9"
        n -= 9
    return out + (kind + str(n) if n else "")


def format_rows(meta):
    """(min, max, pattern text, template) per display format, in order."""
    formats = meta.intl_number_format or meta.number_format
    rows = []
    for f in formats:
        if f.format == "NA":
            continue
        items = sre_parse.parse(f.pattern)
        if any(op != sre_parse.SUBPATTERN for op, _ in items):
            fail("%s: format %s has digits outside groups" % (meta.id, f.pattern))
        widths = [av[3].getwidth() for _, av in items]
        order = [int(g) for g in re.findall(r"\\(\d)", f.format)]
        if order != sorted(order) or len(set(order)) != len(order):
            fail("%s: format %s takes groups out of order" % (meta.id, f.format))
        text = f.pattern + "$"
        if f.leading_digits_pattern:
            text = "(?=" + f.leading_digits_pattern[-1] + ")" + text
        lo = sum(w[0] for w in widths)
        hi = sum(w[1] for w in widths)
        variable = [i for i, w in enumerate(widths) if w[0] != w[1]]
        if len(variable) <= 1:
            rows.append((lo, hi, text, template(f.format, widths, order, variable)))
            continue
        for total in range(lo, hi + 1):  # greedy split, one row per length
            left, split = total - lo, []
            for w in widths:
                take = min(left, w[1] - w[0])
                split.append((w[0] + take, w[0] + take))
                left -= take
            rows.append((total, total, text, template(f.format, split, order, [])))
    return rows


def template(fmt, widths, order, variable):
    out, pos, done = "", 0, 0
    parts = re.split(r"(\\\d)", fmt)
    for part in parts:
        m = re.fullmatch(r"\\(\d)", part)
        if not m:
            if "$" in part or "x" in part:
                fail("format %s uses a template character" % fmt)
            out += part
            continue
        g = int(m.group(1)) - 1
        skip = sum(widths[i][0] for i in range(done, g))
        out += digit_run("x", skip)
        lo = widths[g][0]
        out += digit_run("$", lo) + ("$0" if g in variable else "")
        done = g + 1
    return out


# ---------------------------------------------------------------------------
# Tables
# ---------------------------------------------------------------------------

def build():
    metas = all_metadata()
    pattern_pool, template_pool = Pool("pattern pool"), Pool("template pool")
    regions = []  # per metadata: patterns, formats
    for iso, meta in metas:
        code = meta.country_code
        cclen = len(str(code))
        pats = []
        for ntype, mask, descs in TYPES:
            found = [getattr(meta, d) for d in descs]
            found = [d for d in found if d is not None and d.national_number_pattern]
            if not found:
                continue
            general = meta.general_desc
            lens, local = set(), set()
            for d in found:
                pl = d.possible_length if d.possible_length else general.possible_length
                lens.update(x + cclen for x in pl if x > 0)
                local.update(x + cclen for x in (d.possible_length_local_only or ()) if x > 0)
            text = "|".join(d.national_number_pattern for d in found)
            lo, hi, exact = length_layout(lens, "%s type %d" % (iso, ntype))
            loc = sorted(local)[:2]
            pats.append([code, ntype, mask, text, lo, hi, exact, loc + [0] * (2 - len(loc))])
            pattern_pool.add(text)
        fmts = format_rows(meta)
        for lo, hi, text, tmpl in fmts:
            pattern_pool.add(text)
            template_pool.add(tmpl)
        regions.append((iso, meta, pats, fmts))

    chars = set()
    for t in pattern_pool.texts + template_pool.texts:
        chars.update(t)
    alphabet = "".join(sorted(chars))
    if len(alphabet) > MAX_ALPHABET:
        fail("alphabet of %d characters: %r" % (len(alphabet), alphabet))
    pattern_pool.layout(alphabet)
    template_pool.layout(alphabet)

    # Country rows: one per key. Main countries are keyed by the bare calling
    # code; territories sharing a code by each prefix of their leading digits.
    rows, pattern_rows, format_rows_out = [], [], []
    first = {}
    for iso, meta, pats, fmts in regions:
        code = meta.country_code
        is_main = iso == "001" or main_region(code) == iso
        main_meta = meta if is_main else PhoneMetadata.metadata_for_region(main_region(code))
        own_formats = fmts if (is_main or not (main_meta.intl_number_format or main_meta.number_format)) else []
        pfirst = len(pattern_rows)
        for p in pats:
            pattern_rows.append(p)
        ffirst = len(format_rows_out)
        for lo, hi, text, tmpl in own_formats:
            format_rows_out.append((code, lo, hi, 0, pattern_pool.offsets[text], template_pool.offsets[tmpl]))
        if is_main or not meta.leading_digits:
            keys = [str(code)]
        else:
            keys = [str(code) + p for p in expand_prefixes(meta.leading_digits)]
        main_iso = None if (is_main or own_formats) else main_region(code)
        for key in keys:
            rows.append(dict(code=code, pfirst=pfirst, pcount=len(pats), ffirst=ffirst if own_formats else 0,
                             fcount=len(own_formats), main=is_main, name=region_name(iso, meta), iso=iso,
                             key=key, main_iso=main_iso))
    rows.sort(key=lambda r: (r["iso"], r["code"], r["key"]))
    if len(pattern_rows) > 0xFFFF or len(format_rows_out) > 0xFFFF or len(rows) > 0xFFFF:
        fail("a row index does not fit u16")
    for r in rows:
        if len(r["key"]) > 15:
            fail("key %s is longer than the prefix-length table can say" % r["key"])
        if r["pcount"] > 255 or r["fcount"] > 255:
            fail("%s: too many rows for a u8 count" % r["iso"])

    mcc = mcc_table(metas)
    keys = sorted(set(r["key"] for r in rows))
    prefix = prefix_table(keys)
    codes = sorted(set(m.country_code for _, m in metas))
    return dict(alphabet=alphabet, pattern_offsets=pattern_pool.offsets, pattern_pool_texts=pattern_pool.offsets,
                template_pool_texts=template_pool.offsets, rows=rows, patterns=pattern_rows, formats=format_rows_out,
                pattern_pool=pattern_pool.data, template_pool=template_pool.data, mcc=mcc, prefix=prefix,
                codes2=[c for c in codes if 10 <= c <= 99], codes3=[c for c in codes if 100 <= c <= 999])


def mcc_table(metas):
    votes = {}
    tree = ET.parse(PROVIDERS)
    for country in tree.getroot().iter("country"):
        iso = country.get("code").upper()
        code = phonenumbers.country_code_for_region(iso)
        if not code:
            continue
        for net in country.iter("network-id"):
            m = int(net.get("mcc"))
            if not MCC_FIRST <= m <= MCC_LAST:
                fail("MCC %d of %s is outside %d..%d" % (m, iso, MCC_FIRST, MCC_LAST))
            votes.setdefault(m, {}).setdefault(code, 0)
            votes[m][code] += 1
    table = []
    for m in range(MCC_FIRST, MCC_LAST + 1):
        v = votes.get(m)
        table.append(min(v, key=lambda c: (-v[c], c)) if v else 0)
    return table


def prefix_table(keys):
    """Longest key length to try per three-digit prefix (100..999)."""
    values = {}
    for p in range(100, 1000):
        s = str(p)
        n = max([len(k) for k in keys if k.startswith(s) or s.startswith(k)] or [0])
        if n:
            values[p] = n
    lo, hi = min(values), max(values)
    if lo % 2:
        lo -= 1
    if hi % 2 == 0:
        hi += 1
    packed = bytearray()
    for p in range(lo, hi + 1, 2):
        packed.append(values.get(p, 0) | values.get(p + 1, 0) << 4)
    return lo, hi, bytes(packed)


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

def c_text(s):
    if s is None:
        return "nullptr"
    out = '"'
    for b in s.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out += "\\" + c
        elif 32 <= b < 127:
            out += c
        else:
            out += "\\%03o" % b
    return out + '"'


def c_bytes(data, indent="  ", per_line=16):
    lines = []
    for i in range(0, len(data), per_line):
        lines.append(indent + ", ".join("0x%02x" % b for b in data[i:i + per_line]) + ",")
    return "\n".join(lines)


def c_numbers(values, indent="  ", per_line=16):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def render(t):
    out = []
    w = out.append
    w("// Generated by scripts/gen-phone-tables.py from python3-phonenumbers %s and" % phonenumbers.__version__)
    w("// mobile-broadband-provider-info. Do not edit: rerun the script.")
    w("//")
    w("// The numbering-plan data is Copyright 2009-2017 The Libphonenumber Authors,")
    w("// licensed under the Apache License, Version 2.0 (services/phone_tables.LICENSE).")
    w("// The mobile country codes come from a public-domain provider database.")
    w("//")
    w("// Number types: 0 general, 2 fixed line, 3 mobile, 4 VoIP, 5 toll free,")
    w("// 6 premium rate and shared cost, 7 personal number, UAN, pager and voicemail.")
    w('#include "services/phone.h"')
    w("")
    w("// %d characters; symbol i + 1 is character i." % len(t["alphabet"]))
    w("const char phone_alphabet[] = %s;" % c_text(t["alphabet"]))
    w("")
    w("// index, calling code, first pattern, pattern count, first format, format count, flags, usage,")
    w("// name, ISO code, key, main ISO code.")
    w("PhoneCountry phone_countries[] = {")
    for i, r in enumerate(t["rows"]):
        w("  {%d, %d, %d, %d, %d, %d, 0x%x, 0, %s, %s, %s, %s, nullptr, nullptr}," % (
            i, r["code"], r["pfirst"], r["pcount"], r["ffirst"], r["fcount"], 1 if r["main"] else 0,
            c_text(r["name"]), c_text(r["iso"]), c_text(r["key"]), c_text(r["main_iso"])))
    w("  {%d, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}," % len(t["rows"]))
    w("};")
    w("const uint32_t phone_country_count = %d;" % len(t["rows"]))
    w("")
    w("// calling code, number type, failed, type mask, pattern offset, minimum, maximum, exact lengths,")
    w("// local-only lengths (all counting the calling code's digits).")
    w("PhonePattern phone_patterns[] = {")
    for p in t["patterns"]:
        code, ntype, mask, text, lo, hi, exact, loc = p
        w("  {%d, %d, 0, %d, %d, %d, %d, {%s}, {%s}, nullptr}," % (
            code, ntype, mask, t["pattern_offsets"][text], lo, hi, ", ".join(map(str, exact)),
            ", ".join(map(str, loc))))
    w("  {0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}, {0, 0}, nullptr},")
    w("};")
    w("const uint32_t phone_pattern_count = %d;" % len(t["patterns"]))
    w("")
    w("// calling code, failed, minimum, maximum (national digits), priority, pattern offset, template")
    w("// offset.")
    w("PhoneFormat phone_formats[] = {")
    for f in t["formats"]:
        w("  {%d, 0, %d, %d, %d, %d, %d, nullptr}," % f)
    w("  {0, 0, 0, 0, 0, 0, 0, nullptr},")
    w("};")
    w("const uint32_t phone_format_count = %d;" % len(t["formats"]))
    w("")
    w("const uint32_t phone_pattern_pool_size = %d;" % len(t["pattern_pool"]))
    w("const uint8_t phone_pattern_pool[] = {")
    w(c_bytes(t["pattern_pool"]))
    w("};")
    w("")
    w("const uint32_t phone_template_pool_size = %d;" % len(t["template_pool"]))
    w("const uint8_t phone_template_pool[] = {")
    w(c_bytes(t["template_pool"]))
    w("};")
    w("")
    w("// Calling code of each mobile country code %d..%d (0: unassigned)." % (MCC_FIRST, MCC_LAST))
    w("const uint16_t phone_mcc_codes[PHONE_MCC_LAST - PHONE_MCC_FIRST + 1] = {")
    w(c_numbers(t["mcc"]))
    w("};")
    w("")
    lo, hi, packed = t["prefix"]
    w("// Longest key length per number prefix %d..%d, 4 bits each, the even prefix in the low half." % (lo, hi))
    w("const uint16_t phone_prefix_first = %d;" % lo)
    w("const uint16_t phone_prefix_last = %d;" % hi)
    w("const uint8_t phone_prefix_lengths[] = {")
    w(c_bytes(packed))
    w("};")
    w("")
    w("const uint16_t phone_codes2[] = {")
    w(c_numbers(t["codes2"] + [0]))
    w("};")
    w("const uint16_t phone_codes3[] = {")
    w(c_numbers(t["codes3"] + [0]))
    w("};")
    return "\n".join(out) + "\n"


def list_texts():
    """--texts: each pool entry's offset and source text, for the tests."""
    t = build()
    for kind, pool in (("P", t["pattern_pool_texts"]), ("T", t["template_pool_texts"])):
        for text, offset in sorted(pool.items(), key=lambda e: e[1]):
            sys.stdout.write("%s\t%d\t%s\n" % (kind, offset, text))


def main():
    if sys.argv[1:] == ["--texts"]:
        list_texts()
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "services",
                                                             "phone_tables.cpp")
    text = render(build())
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
