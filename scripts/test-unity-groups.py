#!/usr/bin/env python3
"""Writes cmake/TestUnityGroups.cmake: the unity groups of the test programs' sources.

Each test program's sources are put into groups of at most GROUP_SIZE sources
such that no two sources of a group define the same file-local name (a helper,
constant, type or alias at namespace scope, or a macro left defined), so that
a group compiles as one translation unit. A source listed in no group compiles
alone. Run it again after adding a test source or a file-local name:

    python3 scripts/test-unity-groups.py

The scan is textual: it reads namespace-scope declarations, not C++; a clash it
misses shows as a redefinition in a build with ONDARA_TEST_UNITY.
"""
import collections
import os
import re
import sys

GROUP_SIZE = 8
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, 'tests')
OUTPUT = os.path.join(ROOT, 'cmake', 'TestUnityGroups.cmake')
KEYWORDS = set('''const constexpr static inline auto void int bool double float char unsigned long short
    signed std size_t struct class enum using template typename namespace return extern volatile mutable
    explicit noexcept override final'''.split())


def strip_comments_and_literals(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = ')' + m.group(1) + '"'
            j = text.find(end, i)
            i = n if j < 0 else j + len(end)
            out.append('""')
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append('""')
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def declared_name(statement):
    """The name a namespace-scope statement declares, with what it stands for
    where two equal declarations do not clash (aliases), or None."""
    s = ' '.join(statement.split())
    if not s or s.startswith('extern') or s.startswith('static_assert'):
        return None
    if re.match(r'^(TEST|TEST_F|TEST_P|TYPED_TEST\w*|INSTANTIATE_\w+|GTEST_\w+|MATCHER\w*|ACTION\w*)\b', s):
        return None
    m = re.match(r'^using namespace\s+([\w:]+)$', s)
    if m:
        return 'using namespace ' + m.group(1), 'using-directive'
    if s.startswith('template class') or s.startswith('friend'):
        return None
    m = re.match(r'^namespace\s+(\w+)\s*=\s*(.*)$', s)
    if m:
        return m.group(1), m.group(2).replace(' ', '')
    m = re.match(r'^using\s+(\w+)\s*=\s*(.*)$', s)
    if m:
        return m.group(1), m.group(2).replace(' ', '')
    m = re.match(r'^using\s+((?:\w+)?(?:::\w+)+)$', s)
    if m:  # a using-declaration brings its name in, standing for what it names
        return m.group(1).split('::')[-1], m.group(1).lstrip(':')
    if s.startswith('using '):
        return None
    m = re.match(r'^(?:template\s*<.*>\s*)?(?:struct|class|enum(?:\s+class|\s+struct)?|union)\s+(?:\[\[\w+\]\]\s*)?(\w+)', s)
    if m:
        return m.group(1), None
    m = re.search(r'([\w~]+)\s*(?:<[^<>()]*>)?\s*\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)'
                  r'\s*(?:const|noexcept|override|->.*)*\s*$', s)
    if m and '::' not in s[:m.start(1)][-2:] and m.group(1) not in KEYWORDS and '=' not in s[:m.start()]:
        return m.group(1) + '()', None
    head = s.split('=')[0].split('{')[0]
    m = re.search(r'(\w+)\s*(?:\[[^\]]*\])*\s*$', head)
    if m and m.group(1) not in KEYWORDS and '(' not in head:
        return m.group(1), None
    return None


def file_local_names(path):
    """Namespace-scope names a source defines, and macros it leaves defined."""
    text = strip_comments_and_literals(open(path, encoding='utf-8').read())
    macros = set()
    for m in re.finditer(r'^[ \t]*#[ \t]*(define|undef)[ \t]+(\w+)', text, re.M):
        (macros.add if m.group(1) == 'define' else macros.discard)(m.group(2))
    text = re.sub(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', '', text, flags=re.M)
    names = {}
    stack = []  # True for a namespace's braces
    start = 0
    for i, c in enumerate(text):
        if c == '{':
            statement = text[start:i]
            at_namespace_scope = all(stack)
            if at_namespace_scope and re.search(r'\bnamespace\b[\w:\s]*$', statement):
                stack.append(True)
            else:
                if at_namespace_scope and not re.search(r'\bextern\s*""\s*$', statement):
                    found = declared_name(statement)
                    if found:
                        names[found[0]] = found[1]
                stack.append(re.search(r'\bextern\s*""\s*$', statement) is not None)
            start = i + 1
        elif c == '}':
            if stack:
                stack.pop()
            start = i + 1
        elif c == ';':
            if all(stack):
                found = declared_name(text[start:i])
                if found:
                    names[found[0]] = found[1]
            start = i + 1
    return names, macros


def clash(a, b):
    names_a, macros_a = a
    names_b, macros_b = b
    # A using-directive brings a namespace's names into the rest of the group:
    # sources that define names stay apart from those with other directives.
    directives_a = {n for n, m in names_a.items() if m == 'using-directive' and '::chrono_literals' not in n}
    directives_b = {n for n, m in names_b.items() if m == 'using-directive' and '::chrono_literals' not in n}
    if directives_a != directives_b and len(names_a) > len(directives_a) and len(names_b) > len(directives_b):
        return True
    for name, meaning in names_a.items():
        if name in names_b and (meaning is None or names_b[name] != meaning):
            return True
    return bool(macros_a & macros_b)


def test_programs():
    text = open(os.path.join(TESTS, 'CMakeLists.txt'), encoding='utf-8').read()
    text = re.sub(r'#[^\n]*', '', text)
    for m in re.finditer(r'\bondara_test\((\w+)\s+([^)]*)\)', text):
        yield m.group(1), m.group(2).split()


def main():
    lines = [
        '# The unity groups of the test programs\' sources (ONDARA_TEST_UNITY): no two',
        '# sources of a group define the same file-local name. Written by',
        '# scripts/test-unity-groups.py; run it again after adding a test source.',
        '# A source in no group compiles alone.',
    ]
    for program, sources in test_programs():
        scanned = {s: file_local_names(os.path.join(TESTS, s)) for s in sources}
        groups = []
        for source in sources:
            for group in groups:
                if len(group) < GROUP_SIZE and not any(clash(scanned[source], scanned[other]) for other in group):
                    group.append(source)
                    break
            else:
                groups.append([source])
        for number, group in enumerate(groups, 1):
            if len(group) < 2:
                continue
            lines.append(f'set_source_files_properties(')
            lines += [f'  {source}' for source in group]
            lines.append(f'  PROPERTIES UNITY_GROUP {program}_{number})')
    with open(OUTPUT, 'w', encoding='utf-8') as out:
        out.write('\n'.join(lines) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
