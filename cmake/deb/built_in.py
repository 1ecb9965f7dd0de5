#!/usr/bin/python3
"""What a package builds in from other projects, as dpkg knows it.

The build lists, for each package it makes, the projects whose code goes into
what the package ships (a list the CMake build writes: see sentrun_built_in in
CMakeLists.txt), each with files that the build takes from it. This script
asks dpkg which Debian package holds each file, which source package and
version that package was built from, and reads that package's copyright file;
from them it writes

  copyright MANIFEST OWN OUT   the package's machine-readable copyright file:
                               OWN (this project's own) followed by the
                               paragraphs of every project built in
  fields MANIFEST              the control fields Built-Using and
                               Static-Built-Using, one a line (deb-control(5))
  summary MANIFEST             one line naming the licences, for pkg-config

A manifest line is: NAME <tab> HOW <tab> SOURCE-KEPT <tab> FILE [<tab> FILE...]
HOW says how the project goes in ("linked in statically" or "compiled in from
its headers"); SOURCE-KEPT is "yes" when its licence requires its source to
stay available with the program (Built-Using). Any file that no package
holds, or a copyright file that cannot be read, is an error: a package must
not be made without the licences of what it carries.
"""

import os
import re
import subprocess
import sys


def fail(message):
    sys.exit("built_in.py: " + message)


# --- dpkg ---------------------------------------------------------------------

def owner(path):
    """The binary package that holds path (merged /usr: either spelling)."""
    real = os.path.realpath(path)
    candidates = [real, path]
    for p in list(candidates):
        if p.startswith("/usr/"):
            candidates.append(p[len("/usr"):])
    for p in dict.fromkeys(candidates):
        run = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if run.returncode != 0:
            continue
        for line in run.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            packages, _, _ = line.partition(": ")
            first = packages.split(",")[0].strip()
            if first:
                return first
    fail("no Debian package holds %s" % path)


def package_info(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${binary:Package}\t${Version}\t${source:Package}\t${source:Version}",
                          package], capture_output=True, text=True)
    fields = run.stdout.split("\t")
    if run.returncode != 0 or len(fields) != 4:
        fail("dpkg-query cannot describe %s: %s" % (package, run.stderr.strip()))
    return {"package": package.split(":")[0], "version": fields[1], "source": fields[2], "source_version": fields[3]}


def read_manifest(path):
    components = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, how, kept, *files = line.split("\t")
            if not files:
                fail("%s: %s names no file" % (path, name))
            packages = {}
            for file in files:
                p = owner(file)
                packages.setdefault(p, package_info(p))
            sources = {(i["source"], i["source_version"]) for i in packages.values()}
            if len(sources) != 1:
                fail("%s: the files of %s come from several source packages: %s" % (path, name, sorted(sources)))
            source, source_version = sources.pop()
            components.append({"name": name, "how": how, "kept": kept == "yes", "packages": list(packages.values()),
                               "source": source, "source_version": source_version})
    return components


# --- machine-readable copyright files ----------------------------------------------

def paragraphs(text):
    """Paragraphs as lists of [field, first line, continuation lines]."""
    result, current = [], []
    for line in text.splitlines():
        if not line.strip():
            if current:
                result.append(current)
            current = []
        elif line[0] in " \t":
            if not current:
                fail("a continuation line outside a field: %r" % line)
            current[-1][2].append(line)
        else:
            field, colon, value = line.partition(":")
            if not colon:
                fail("not a field: %r" % line)
            current.append([field.strip(), value.strip(), []])
    if current:
        result.append(current)
    return result


def get(paragraph, field):
    for f in paragraph:
        if f[0].lower() == field.lower():
            return f
    return None


def emit(paragraph):
    out = []
    for field, first, rest in paragraph:
        out.append(("%s: %s" % (field, first)).rstrip())
        out.extend(rest)
    return "\n".join(out)


def normalized(field):
    return " ".join(" ".join([field[1]] + field[2]).split())


class Licences:
    """The stand-alone licence paragraphs of the whole file, each name once.

    Two projects may use one short name for texts that differ (each Debian
    copyright file words its own GPL-2+ paragraph): the later one is named
    after its source package as well, and its paragraphs say so."""

    def __init__(self):
        self.texts = {}  # name -> normalized text
        self.order = []  # paragraphs, in order

    def add(self, paragraph, source):
        field = get(paragraph, "License")
        name, text = field[1], normalized([field[0], "", field[2]])
        if name in self.texts and self.texts[name] == text:
            return name
        new = name
        if name in self.texts:
            base, sep, exception = name.partition(" with ")
            new = "%s~%s%s%s" % (base, source, sep, exception)
            if new in self.texts and self.texts[new] == text:
                return new
        self.texts[new] = text
        self.order.append([["License", new, field[2]]])
        return new


SEPARATORS = re.compile(r"(\s*,\s*(?:and\s+|or\s+)?|\s+and\s+|\s+or\s+)")


def rename_licences(expression, names):
    parts = SEPARATORS.split(expression)
    for i in range(0, len(parts), 2):
        operand = parts[i]
        if operand in names:
            parts[i] = names[operand]
        else:
            base, sep, exception = operand.partition(" with ")
            if base in names and " with " not in names[base]:
                parts[i] = names[base] + sep + exception
    return "".join(parts)


def describe(component):
    held = ", ".join("%s %s" % (p["package"], p["version"]) for p in component["packages"])
    return "%s, %s: %s, from the Debian source package %s %s." % (
        component["name"], component["how"], held, component["source"], component["source_version"])


def copyright_file(package):
    path = "/usr/share/doc/%s/copyright" % package
    try:
        with open(path, encoding="utf-8") as f:
            return path, f.read()
    except OSError as e:
        fail("cannot read the copyright file of %s: %s" % (package, e))


def dep5_paragraphs(component, text, path, licences):
    """The component's Files paragraphs, its patterns under a folder named
    after its source package, and its licences."""
    paras = paragraphs(text)
    header, rest = paras[0], paras[1:]
    names = {}
    for p in rest:
        if get(p, "Files") is None and get(p, "License") is not None:
            names[get(p, "License")[1]] = licences.add(p, component["source"])
    files = []
    for p in rest:
        f = get(p, "Files")
        if f is None:
            continue
        patterns = (" ".join([f[1]] + f[2])).split()
        files_field = wrap(" ".join(component["source"] + "/" + x for x in patterns))
        out = [["Files", files_field[0].strip(), files_field[1:]]]
        for field in p:
            if field[0].lower() == "files":
                continue
            if field[0].lower() == "license":
                field = ["License", rename_licences(field[1], names), field[2]]
            out.append(field)
        files.append(out)
    if not files:
        fail("%s has no Files paragraph" % path)
    # The first paragraph says what the project is and where its terms come from.
    about = [describe(component)]
    for field in ("Upstream-Name", "Source"):
        if get(header, field):
            about.append("%s: %s" % (field, normalized(get(header, field))))
    about.append("Taken from %s." % path)
    comment = get(files[0], "Comment")
    lines = [line for text in about for line in wrap(text)]
    if comment:
        lines += [" ."] + ([" " + comment[1]] if comment[1] else []) + comment[2]
        files[0].remove(comment)
    files[0].append(["Comment", lines[0].strip(), lines[1:]])
    return files


def gcc_paragraphs(component, text, path, licences):
    """GCC's copyright file is not machine-readable: its runtime libraries'
    holders and the GCC Runtime Library Exception are read from its text."""
    holders = re.search(r"GCC is Copyright \(C\) ([\s\S]*?Free Software Foundation, Inc\.)", text)
    start = text.find("GCC RUNTIME LIBRARY EXCEPTION\n")
    end = text.find("\n\n\n", start)
    exception = text[start:end] if start >= 0 and end > start else ""
    if not holders or "2. No Weakening of GCC Copyleft." not in exception:
        fail("%s: the holders of GCC or the GCC Runtime Library Exception cannot be found" % path)
    body = ("GCC's runtime libraries (libgcc and libstdc++ among them) are licensed under the terms of the GNU General "
            "Public License, version 3 or later, with version 3.1 of the GCC Runtime Library Exception. On Debian "
            "systems the complete text of the GNU General Public License version 3 is in "
            "/usr/share/common-licenses/GPL-3.")
    licence = [["License", "GPL-3+ with GCC-exception-3.1", wrap(body) + [" ."] + indent(exception)]]
    name = licences.add(licence, component["source"])
    source = component["source"]
    held = wrap(holders.group(1))
    about = wrap(describe(component)) + wrap("Taken from %s." % path)
    return [[["Files", "%s/libgcc/* %s/libstdc++-v3/*" % (source, source), []],
             ["Copyright", held[0].strip(), held[1:]],
             ["License", name, []],
             ["Comment", about[0].strip(), about[1:]]]]


def wrap(text, width=78):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(" " + line)
            line = word
        else:
            line = (line + " " + word).strip()
    if line:
        lines.append(" " + line)
    return lines


def indent(text):
    return [(" " + line) if line.strip() else " ." for line in text.splitlines()]


def write_copyright(manifest, own_path, out_path):
    components = read_manifest(manifest)
    with open(own_path, encoding="utf-8") as f:
        own = paragraphs(f.read())
    header = own[0]
    own_files = [p for p in own[1:] if get(p, "Files")]
    licences = Licences()
    for p in own[1:]:
        if not get(p, "Files"):
            licences.add(p, "sentrun")
    built_in = []
    for c in components:
        path, text = copyright_file(c["packages"][0]["package"])
        if text.startswith("Format:"):
            built_in += dep5_paragraphs(c, text, path, licences)
        elif "GCC RUNTIME LIBRARY EXCEPTION" in text:
            built_in += gcc_paragraphs(c, text, path, licences)
        else:
            fail("%s is neither machine-readable nor GCC's" % path)
    if components:
        names = ", ".join(c["name"] for c in components)
        note = ("The package carries code of other projects, built into what it ships: %s. Each one's paragraphs "
                "below are those of the copyright file of the Debian package that the build took it from, its "
                "files under a folder named after its Debian source package. Libraries that are loaded at run "
                "time are not part of this package: their own packages carry their copyright." % names)
        header = [f for f in header if f[0].lower() != "comment"]
        lines = wrap(note)
        header.append(["Comment", lines[0].strip(), lines[1:]])
    text = "\n\n".join(emit(p) for p in [header] + own_files + built_in + licences.order) + "\n"
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


def fields(manifest):
    components = read_manifest(manifest)

    def field(name, chosen):
        sources = sorted({"%s (= %s)" % (c["source"], c["source_version"]) for c in chosen})
        return "%s: %s" % (name, ", ".join(sources)) if sources else ""

    lines = [field("Built-Using", [c for c in components if c["kept"]]), field("Static-Built-Using", components)]
    print("\n".join(line for line in lines if line))


def summary(manifest, own):
    components = read_manifest(manifest)
    parts = []
    for c in components:
        path, text = copyright_file(c["packages"][0]["package"])
        if text.startswith("Format:"):
            main = [p for p in paragraphs(text) if get(p, "Files") and get(p, "Files")[1] == "*"]
            licence = get(main[0], "License")[1] if main else "see its copyright file"
        else:
            licence = "GPL-3+ with GCC-exception-3.1"
        parts.append("%s (%s)" % (c["name"], licence))
    print(own + ("; built in: " + ", ".join(parts) if parts else ""))


def main(argv):
    if len(argv) == 5 and argv[1] == "copyright":
        write_copyright(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "fields":
        fields(argv[2])
    elif len(argv) == 4 and argv[1] == "summary":
        summary(argv[2], argv[3])
    else:
        fail("usage: built_in.py copyright MANIFEST OWN OUT | fields MANIFEST | summary MANIFEST OWN-LICENCE")


if __name__ == "__main__":
    main(sys.argv)
