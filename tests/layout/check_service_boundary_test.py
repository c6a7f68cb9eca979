#!/usr/bin/env python3
"""The table check finds SQL naming the service's tables in a host source, and
only there: not in comments, prose or longer names. The networks-file check
finds the file's keys read outside service/networks/, and nothing else."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_service_boundary as check  # noqa: E402

SCHEMA = 'const char* kSchema = R"sql(CREATE TABLE tokens (uid INT); ' \
         'CREATE TABLE IF NOT EXISTS unlinks (id INT);)sql";\n'

CASES = [
    # (host source, faults expected)
    ('auto q = "SELECT count(*) FROM tokens WHERE uid < ?1";', 1),
    ('auto q = "delete from Tokens where uid = $1";', 1),
    ('auto q = "DELETE FROM " "tokens WHERE uid = ?1";', 1),
    ('auto q = R"sql(\n  INSERT INTO unlinks (id) VALUES (1)\n)sql";', 1),
    ('auto q = "ALTER TABLE IF EXISTS unlinks ADD x INT";', 1),
    ('// Purges expired rows FROM tokens.\nint x = 0;', 0),
    ('/* UPDATE tokens SET x = 1 */ int x = 0;', 0),
    ('auto s = "seconds between purges of expired tokens";', 0),
    ('auto q = "SELECT 1 FROM tokens_archive"; char c = \'"\';', 0),
    ('auto q = "SELECT count(*) FROM users WHERE uid < ?1";', 0),
]

NETWORKS_CASES = [
    # (source file, its text, faults expected)
    ("host/link/list.cc", 'if (block["driver"] == "oauth2") link = true;', 1),
    ("host/link/list.cc", "for (const auto& b : root[\"networks\"]) n++;", 1),
    ("host/app/app.cc", 'if (root.isMember("networks")) n++;', 1),
    ("host/app/app.cc", "auto r = NetworkRegistry::Load(file, deps);", 1),
    ("service/social_service.cc", 'auto d = entry["client_secret_env"];', 1),
    ("host/link/list.cc", 'data["networks"] = std::move(list);', 0),
    ("host/link/list.cc", '// a block\'s "driver" picks its code\nint x = 0;', 0),
    ("service/networks/registry.cc", 'auto d = entry["driver"];', 0),
    ("service/social_service.cc", "auto r = NetworkRegistry::Load(file, deps);", 0),
]


class NetworksFileCheck(unittest.TestCase):
    def test_cases(self):
        for where, source, expected in NETWORKS_CASES:
            with self.subTest(where=where, source=source), tempfile.TemporaryDirectory() as tmp:
                path = pathlib.Path(tmp) / where
                path.parent.mkdir(parents=True)
                path.write_text(source + "\n")
                faults = check.check_networks_file(pathlib.Path(tmp))
                self.assertEqual(len(faults), expected, faults)


class TableCheck(unittest.TestCase):
    def test_cases(self):
        for source, expected in CASES:
            with self.subTest(source=source), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                (root / "service").mkdir()
                (root / "service" / "schema.cc").write_text(SCHEMA)
                (root / "host").mkdir()
                (root / "host" / "file.cc").write_text(source + "\n")
                self.assertEqual(len(check.check_tables(root)), expected,
                                 check.check_tables(root))

    def test_no_schema_is_a_fault(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "service").mkdir()
            (root / "host").mkdir()
            self.assertEqual(len(check.check_tables(root)), 1)


if __name__ == "__main__":
    unittest.main()
