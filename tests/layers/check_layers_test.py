#!/usr/bin/env python3
"""The layer check on its fixture tree, whose one upward include it must find
and report as failure, its rules on a table of includes, and small trees with
one planted fault of each kind (an angle include upward, a circle of headers,
a circle of folders) that it must find."""

import contextlib
import io
import os
import sys
import tempfile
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

    PRIVATE_CASES = [
        # (including file, rule broken or None) for the engine's private header
        ("engine/peers.cpp", None),
        ("engine/dispatch.cpp", None),
        ("engine/capi.h", "engine/peer_tables.h is for the source files of engine/ alone"),
        ("store/receive.cpp", "engine/peer_tables.h is for the source files of engine/ alone"),
        ("calls/groupcall.cpp", "engine/peer_tables.h is for the source files of engine/ alone"),
        ("services/location_pdu.cpp", "engine/peer_tables.h is for the source files of engine/ alone"),
    ]

    def test_private_headers(self):
        for source, rule in self.PRIVATE_CASES:
            with self.subTest(source=source):
                self.assertEqual(
                    rule, check_layers.rule_broken(check_layers.layer_of(source), "engine/peer_tables.h", source))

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


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


# A tree that keeps every rule: the base of each planted fault below.
CLEAN = {
    "runtime/log.h": '#pragma once\n#include <vector>\n#include <openssl/ssl.h>\n',
    "engine/capi.h": '#pragma once\n#include <runtime/log.h>\n',
    "engine/worker.cpp": '#include "capi.h"\n#include "runtime/log.h"\n',
    "store/db.h": '#pragma once\n#include "engine/capi.h"\n',
    "services/http.h": '#pragma once\n#include <engine/capi.h>\n',
    "api/facade.cpp": '#include <kestro/kestro.h>\n#include "store/db.h"\n',
    "include/kestro/kestro.h": '#pragma once\n#include <cstdint>\n',
}


class PlantedFaults(unittest.TestCase):
    # (what is planted, files added or replaced, includes that break a rule
    # as (file, line, name, rule), circles)
    CASES = [
        ("nothing", {}, [], []),
        ("an angle include of a higher layer",
         {"engine/worker.cpp": '#include "capi.h"\n#include <store/db.h>\n'},
         [("engine/worker.cpp", 2, "store/db.h", "store is a higher layer than engine")],
         [["engine", "store", "engine"]]),
        ("an angle include of a public header below api/",
         {"engine/capi.h": '#pragma once\n#include <kestro/kestro.h>\n'},
         [("engine/capi.h", 2, "kestro/kestro.h", "public is a higher layer than engine")], []),
        ("an angle include between siblings",
         {"services/http.h": '#pragma once\n#include <store/db.h>\n'},
         [("services/http.h", 2, "store/db.h", "services and store sit side by side and never include each other")],
         []),
        ("two headers of one folder that include each other",
         {"runtime/log.h": '#pragma once\n#include "clock.h"\n', "runtime/clock.h": '#pragma once\n#include <runtime/log.h>\n'},
         [], [["runtime/clock.h", "runtime/log.h", "runtime/clock.h"]]),
        ("a header that includes itself", {"runtime/log.h": '#pragma once\n#include "log.h"\n'},
         [], [["runtime/log.h", "runtime/log.h"]]),
        ("a circle of three headers across folders",
         {"runtime/log.h": '#pragma once\n#include "engine/capi.h"\n',
          "engine/capi.h": '#pragma once\n#include "store/db.h"\n',
          "store/db.h": '#pragma once\n#include "runtime/log.h"\n'},
         [("engine/capi.h", 2, "store/db.h", "store is a higher layer than engine"),
          ("runtime/log.h", 2, "engine/capi.h", "engine is a higher layer than runtime")],
         [["engine/capi.h", "store/db.h", "runtime/log.h", "engine/capi.h"], ["engine", "runtime", "engine"]]),
    ]

    def run_case(self, files):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(CLEAN, **files))
            broken, _ = check_layers.check(root)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                result = check_layers.main(["check_layers.py", root])
            return sorted(broken), check_layers.circles(root), result, out.getvalue()

    def test_each_planted_fault_is_found_and_fails_the_check(self):
        for what, files, broken, circles in self.CASES:
            with self.subTest(planted=what):
                found, found_circles, result, out = self.run_case(files)
                self.assertEqual(sorted(broken), found)
                self.assertEqual(circles, found_circles)
                self.assertEqual(1 if broken or circles else 0, result)
                for circle in circles:
                    self.assertIn("circle: %s\n" % " -> ".join(circle), out)

    def test_a_circle_of_folders_is_found_where_every_include_is_allowed(self):
        saved = check_layers.SIBLING_EXCEPTIONS
        check_layers.SIBLING_EXCEPTIONS = [("store/db.h", "services/http.h"), ("services/http.cpp", "store/db.h")]
        try:
            found, circles, result, _ = self.run_case({
                "store/db.h": '#pragma once\n#include "services/http.h"\n',
                "services/http.cpp": '#include "store/db.h"\n'})
        finally:
            check_layers.SIBLING_EXCEPTIONS = saved
        self.assertEqual([], found)
        self.assertEqual([["services", "store", "services"]], circles)
        self.assertEqual(1, result)

    def test_the_entry_routine_beside_api_makes_no_circle_with_its_platform(self):
        found, circles, result, _ = self.run_case({
            "platform/linux/compat.h": '#pragma once\n',
            "platform/linux/entry.cpp": '#include "api/facade.h"\n#include "compat.h"\n',
            "api/facade.h": '#pragma once\n#include "runtime/log.h"\n',
            "runtime/log.h": '#pragma once\n#include "platform/linux/compat.h"\n'})
        self.assertEqual(([], [], 0), (found, circles, result))


if __name__ == "__main__":
    unittest.main()
