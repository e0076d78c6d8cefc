#!/usr/bin/env python3
"""Checks that every include between the areas of the tree runs downward.

The order of the areas lives in scripts/layers.txt (its opening comment gives the format). Every
`#include "area/..."` in cpp/src/<area>/ and java/jni/<bridge>/cpp/ must name the including
area itself, an area below it, or a header the rules let it include against the order. Each
include that breaks the rules is printed as file:line with what to change; the exit status is
1 then, 2 when the rules themselves are malformed, 0 when the tree keeps them.

Generated protocol headers (*.pb.h, *.rpc.h) stand below every area and are not checked.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
GENERATED_SUFFIXES = ('.pb.h', '.rpc.h')
SOURCE_SUFFIXES = ('.h', '.hh', '.cc', '.cpp', '.inc', '.ipp')


class RuleError(Exception):
    pass


class Rules:
    """The areas in order, each with the areas it may include, and the single-header exceptions."""

    def __init__(self):
        self.order = []  # areas, lowest first
        self.direct = {}  # area -> areas named on its line
        self.below = {}  # area -> every area it may include (its own line's, transitively)
        self.exceptions = {}  # (area or '*', header) -> reason

    def may_include(self, area, header):
        target = header.split('/', 1)[0]
        if target == area or target in self.below[area]:
            return True
        return (area, header) in self.exceptions or ('*', header) in self.exceptions


def parse_rules(text, name='layers.txt'):
    rules = Rules()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        where = f'{name}:{number}'
        if '->' in line:
            head, _, reason = line.partition('--')
            area, _, header = (part.strip() for part in head.partition('->'))
            reason = reason.strip()
            if not reason:
                raise RuleError(f'{where}: an exception needs its reason after "--"')
            if area != '*' and area not in rules.below:
                raise RuleError(f'{where}: exception for "{area}", which no earlier line declares')
            if header.split('/', 1)[0] not in rules.below or '/' not in header:
                raise RuleError(f'{where}: "{header}" is not a header of a declared area')
            rules.exceptions[(area, header)] = reason
            continue
        area, colon, deps = line.partition(':')
        area = area.strip()
        if not colon or not area or ' ' in area:
            raise RuleError(f'{where}: expected "area: lower areas" or "area -> header -- reason"')
        if area in rules.below:
            raise RuleError(f'{where}: "{area}" is declared twice')
        below = set()
        for dep in deps.split():
            # Only areas declared on earlier lines: the order cannot have a cycle.
            if dep not in rules.below:
                raise RuleError(f'{where}: "{area}" names "{dep}", which is not declared above it')
            below.add(dep)
            below |= rules.below[dep]
        rules.order.append(area)
        rules.direct[area] = deps.split()
        rules.below[area] = below
    return rules


def source_areas(root):
    """Yields (area, directory) for each area of cpp/src and each JNI bridge."""
    src = os.path.join(root, 'cpp', 'src')
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)):
            yield name, os.path.join(src, name)
    jni = os.path.join(root, 'java', 'jni')
    if os.path.isdir(jni):
        for name in sorted(os.listdir(jni)):
            if os.path.isdir(os.path.join(jni, name, 'cpp')):
                yield f'jni/{name}', os.path.join(jni, name, 'cpp')


def check(root, rules):
    """Returns the list of problems (strings) and the set of exceptions the tree used."""
    problems = []
    used = set()
    areas = list(source_areas(root))
    for area, _ in areas:
        if area not in rules.below:
            problems.append(f'{area}/: the area has no line in the rules; add it at its place')
    for declared in rules.order:
        if declared not in dict(areas):
            problems.append(f'rules declare "{declared}", which is not a directory of the tree')
    for area, directory in areas:
        if area not in rules.below:
            continue
        for dirpath, dirnames, filenames in os.walk(directory):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                with open(path, encoding='utf-8', errors='replace') as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = match.group(1)
                        target = header.split('/', 1)[0]
                        if '/' not in header or target not in rules.below:
                            continue  # a header beside the file, or not one of ours
                        if header.endswith(GENERATED_SUFFIXES):
                            continue
                        if rules.may_include(area, header):
                            for key in ((area, header), ('*', header)):
                                if key in rules.exceptions:
                                    used.add(key)
                            continue
                        relative = os.path.relpath(path, root)
                        problems.append(
                            f'{relative}:{number}: {area}/ may not include "{header}": '
                            f'{target}/ does not stand below {area}/ in scripts/layers.txt. '
                            f'Move the name it uses down to {area}/ or an area below, or declare '
                            f'an interface in {area}/ that {target}/ implements.')
    return problems, used


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n', 1)[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(__file__), '..'),
                        help='the repository (default: the one holding this script)')
    parser.add_argument('--rules', help='the rules file (default: <root>/scripts/layers.txt)')
    args = parser.parse_args(argv)
    rules_path = args.rules or os.path.join(args.root, 'scripts', 'layers.txt')
    try:
        with open(rules_path, encoding='utf-8') as f:
            rules = parse_rules(f.read(), rules_path)
    except (OSError, RuleError) as error:
        print(f'layer rules: {error}', file=sys.stderr)
        return 2
    problems, used = check(args.root, rules)
    for key in sorted(set(rules.exceptions) - used):
        # Not a failure: another change may have just removed the last such include.
        print(f'note: the exception {key[0]} -> {key[1]} is no longer used; remove it',
              file=sys.stderr)
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} include(s) break the order of the areas', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
