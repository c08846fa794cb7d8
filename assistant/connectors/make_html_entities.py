"""Writes the HTML character reference tables (the named references of HTML5 and the numeric
replacements of the HTML parsing rules) as a C++ source, from this Python's own tables."""
import html
import html.entities
import sys


def c_string(text):
    out = []
    for b in text.encode("utf-8"):
        out.append("\\x%02x" % b)
    return '"' + "".join(out) + '"'


def main(path):
    lines = ["// Generated at build time; do not edit.", "#include \"connectors/html_text.h\"", "",
             "namespace brelvo::html_tables {", "",
             "const NamedReference NAMED[] = {"]
    for name, value in sorted(html.entities.html5.items()):
        lines.append("    {%s, %s}," % (c_string(name), c_string(value)))
    lines.append("};")
    lines.append("const std::size_t NAMED_COUNT = sizeof(NAMED) / sizeof(NAMED[0]);")
    lines.append("")
    lines.append("const NumericReplacement REPLACED[] = {")
    for num, value in sorted(html._invalid_charrefs.items()):
        lines.append("    {0x%x, %s}," % (num, c_string(value)))
    lines.append("};")
    lines.append("const std::size_t REPLACED_COUNT = sizeof(REPLACED) / sizeof(REPLACED[0]);")
    lines.append("")
    lines.append("const char32_t DROPPED[] = {")
    for num in sorted(html._invalid_codepoints):
        lines.append("    0x%x," % num)
    lines.append("};")
    lines.append("const std::size_t DROPPED_COUNT = sizeof(DROPPED) / sizeof(DROPPED[0]);")
    lines.append("")
    lines.append("}  // namespace brelvo::html_tables")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
