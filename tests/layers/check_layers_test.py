#!/usr/bin/env python3
"""The layer check on its fixture tree, whose one upward include it must find
and report as failure, and its rules on a table of includes."""

import contextlib
import io
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

FIXTURE = os.path.join(HERE, "fixture")
PLANTED = '#include "calls/calls.h"'


def planted_line():
    with open(os.path.join(FIXTURE, "engine", "worker.cpp")) as f:
        return [n for n, text in enumerate(f, 1) if text.startswith(PLANTED)][0]


class Fixture(unittest.TestCase):
    def test_the_planted_upward_include_is_the_only_one_reported(self):
        broken, count = check_layers.check(FIXTURE)
        self.assertEqual(
            [("engine/worker.cpp", planted_line(), "calls/calls.h", "calls is a higher layer than engine")], broken)
        # Every include of the library's files was read; the tests/ file was not.
        self.assertEqual(14, count)

    def test_the_check_fails_and_prints_file_line_and_rule(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(1, check_layers.main(["check_layers.py", FIXTURE]))
        self.assertIn('engine/worker.cpp:%d: includes "calls/calls.h": calls is a higher layer than engine\n'
                      % planted_line(), out.getvalue())


class Rules(unittest.TestCase):
    CASES = [
        # (including file, included path, rule broken or None)
        ("runtime/geo.h", "runtime/location_fix.h", None),
        ("runtime/clock.cpp", "platform/macos/compat.h", None),
        ("platform/windows/compat.cpp", "platform/windows/compat.h", None),
        ("platform/windows/compat.cpp", "runtime/log.h", "runtime is a higher layer than platform"),
        ("platform/windows/entry.cpp", "api/kestro.h", None),
        ("api/facade.cpp", "platform/windows/entry.h", None),
        ("runtime/geo.h", "services/location_fix.h", "services is a higher layer than runtime"),
        ("engine/capi.h", "calls/calls.h", "calls is a higher layer than engine"),
        ("engine/capi.h", "api/kestro.h", "api is a higher layer than engine"),
        ("engine/capi.h", "platform/windows/entry.h", "api is a higher layer than engine"),
        ("store/db.cpp", "engine/capi.h", None),
        ("store/db.cpp", "services/http.h", "store and services sit side by side and never include each other"),
        ("calls/sfu.cpp", "store/db.h", "calls and store sit side by side and never include each other"),
        ("services/http.cpp", "calls/ice.h", "services and calls sit side by side and never include each other"),
        ("api/facade.cpp", "store/db.h", None),
        ("engine/worker.cpp", "tests/support/ports.h", "the library never includes tests/"),
        ("api/facade.cpp", "examples/demo.h", "the library never includes examples/"),
        ("engine/worker.cpp", "openssl/ssl.h", None),
        ("api/facade.h", "include/kestro/kestro.h", None),
        ("platform/linux/entry.cpp", "include/kestro/kestro.h", None),
        ("include/kestro/kestro.h", "include/kestro/engine_entry.h", None),
        ("include/kestro/kestro.h", "runtime/log.h", "public headers include only public headers"),
        ("include/kestro/kestro.h", "api/facade.h", "public headers include only public headers"),
        ("include/kestro/kestro.h", "tests/support/ports.h", "the library never includes tests/"),
        ("engine/capi.h", "include/kestro/kestro.h", "public is a higher layer than engine"),
        ("store/dbapp.h", "include/kestro/engine_entry.h", "public is a higher layer than store"),
    ]

    def test_rules(self):
        for source, target, rule in self.CASES:
            with self.subTest(source=source, target=target):
                self.assertEqual(rule, check_layers.rule_broken(check_layers.layer_of(source), target))

    def test_public_headers_are_found_below_the_public_root(self):
        self.assertEqual("include/kestro/kestro.h", check_layers.resolve(FIXTURE, "api/facade.cpp", "kestro/kestro.h"))
        self.assertEqual("kestro/none.h", check_layers.resolve(FIXTURE, "api/facade.cpp", "kestro/none.h"))
        self.assertEqual("api/kestro.h", check_layers.resolve(FIXTURE, "api/facade.cpp", "api/kestro.h"))

    def test_a_listed_sibling_include_passes_and_only_that_one(self):
        saved = check_layers.SIBLING_EXCEPTIONS
        check_layers.SIBLING_EXCEPTIONS = [("services/phone.cpp", "store/contacts.h")]
        try:
            self.assertIsNone(check_layers.rule_broken("services", "store/contacts.h", "services/phone.cpp"))
            self.assertEqual("services and store sit side by side and never include each other",
                             check_layers.rule_broken("services", "store/db.h", "services/phone.cpp"))
            self.assertEqual("services and store sit side by side and never include each other",
                             check_layers.rule_broken("services", "store/contacts.h", "services/http.cpp"))
        finally:
            check_layers.SIBLING_EXCEPTIONS = saved


if __name__ == "__main__":
    unittest.main()
