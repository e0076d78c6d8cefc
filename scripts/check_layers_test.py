#!/usr/bin/env python3
"""Tests of check_layers.py on small trees of its own."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

RULES = """\
# lowest first
base:
util: base
net: util
rpc: net
jni/client: rpc
util -> net/host_name.h -- the status server names its host
* -> rpc/logging.h -- every layer logs
"""


class LayerCheckTest(unittest.TestCase):
    def tree(self, files, rules=RULES):
        """Writes `files` (path -> text) under a fresh root; returns (problems, used)."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for area in ('base', 'util', 'net', 'rpc'):
            os.makedirs(os.path.join(root, 'cpp', 'src', area))
        os.makedirs(os.path.join(root, 'java', 'jni', 'client', 'cpp'))
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as f:
                f.write(text)
        return check_layers.check(root, check_layers.parse_rules(rules))

    def test_includes(self):
        cases = [
            # (file, line included, allowed)
            ('cpp/src/net/a.cc', '#include "net/b.h"', True),  # own area
            ('cpp/src/net/a.cc', '#include "util/c.h"', True),  # directly below
            ('cpp/src/rpc/a.cc', '#include "base/c.h"', True),  # below, transitively
            ('cpp/src/util/a.cc', '#include "net/host_name.h"', True),  # its exception
            ('cpp/src/base/a.h', '#include "rpc/logging.h"', True),  # exception for every area
            ('cpp/src/base/a.h', '#include "rpc/Service.pb.h"', True),  # generated
            ('cpp/src/base/a.h', '#include "rpc/Service.rpc.h"', True),  # generated
            ('cpp/src/base/a.h', '#include <rpc/rpc.h>', True),  # a system header
            ('cpp/src/base/a.h', '#include "local.h"', True),  # beside the file
            ('cpp/src/base/a.h', '#include "openssl/ssl.h"', True),  # not one of ours
            ('java/jni/client/cpp/a.cc', '#include "base/c.h"', True),
            ('cpp/src/util/a.cc', '#include "net/other.h"', False),  # exception is per header
            ('cpp/src/base/a.h', '#include "util/c.h"', False),
            ('cpp/src/net/sub/a.h', '  #  include "rpc/c.h"', False),  # nested, spaced
            ('cpp/src/rpc/a.cc', '#include "jni/client/x.h"', True),  # not an area prefix
        ]
        for path, line, allowed in cases:
            with self.subTest(path=path, line=line):
                problems, _ = self.tree({path: '// x\n' + line + '\n'})
                if allowed:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1)
                    self.assertTrue(problems[0].startswith(path + ':2: '), problems[0])
                    self.assertIn('may not include', problems[0])

    def test_reports_every_upward_include_and_the_exceptions_used(self):
        problems, used = self.tree({
            'cpp/src/base/a.cc': '#include "net/x.h"\n#include "rpc/y.h"\n',
            'cpp/src/util/b.cc': '#include "net/host_name.h"\n',
        })
        self.assertEqual([p.split(' ', 1)[0] for p in problems],
                         ['cpp/src/base/a.cc:1:', 'cpp/src/base/a.cc:2:'])
        self.assertEqual(used, {('util', 'net/host_name.h')})

    def test_areas_and_rules_must_agree(self):
        problems, _ = self.tree({'cpp/src/extra/a.cc': '#include "extra/b.h"\n'})
        self.assertEqual(len(problems), 1)
        self.assertIn('extra/: the area has no line', problems[0])
        problems, _ = self.tree({}, RULES + 'gone: rpc\n')
        self.assertEqual(problems, ['rules declare "gone", which is not a directory of the tree'])

    def test_malformed_rules(self):
        cases = [
            ('base:\nutil: net\nnet: base\n', 'not declared above it'),  # upward or a cycle
            ('base:\nbase:\n', 'declared twice'),
            ('base:\nutil -> base/x.h -- r\n', 'no earlier line declares'),
            ('base:\nbase -> nothing/x.h -- r\n', 'not a header of a declared area'),
            ('base:\nutil: base\nbase -> util/x.h\n', 'needs its reason'),
            ('base:\nutil base\n', 'expected'),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(check_layers.RuleError) as raised:
                    check_layers.parse_rules(text)
                self.assertIn(message, str(raised.exception))


if __name__ == '__main__':
    unittest.main()
