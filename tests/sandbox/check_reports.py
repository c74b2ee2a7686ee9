#!/usr/bin/python3
"""Reads kest-rehearse reports back as a CI would: the JSON against its
schema with Debian's python3-jsonschema (Debian's interpreter, whatever
python3 comes first on PATH), its digest of itself, the JUnit XML with a
standard XML parser, and the two against each other. Prints one line per
problem and exits 1 when there is any.

usage: check_reports.py SCHEMA JSON [JUNIT]
"""
import datetime
import hashlib
import json
import sys
import xml.etree.ElementTree as ET

import jsonschema


def check(schema_path, json_path, junit_path):
    problems = []
    with open(schema_path) as f:
        schema = json.load(f)
    with open(json_path) as f:
        report = json.load(f)
    # The one call a CI writes: it also checks the schema itself and
    # resolves its references as the validator found by "$schema" does.
    try:
        jsonschema.validate(report, schema)
    except jsonschema.ValidationError:
        pass
    validator = jsonschema.Draft202012Validator(schema)
    for error in sorted(validator.iter_errors(report), key=lambda e: list(e.path)):
        where = "/".join(str(p) for p in error.path) or "(root)"
        problems.append(f"{json_path}: {where}: {error.message}")
    rest = {k: v for k, v in report.items() if k != "report_sha256"}
    text = json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    if report.get("report_sha256") != hashlib.sha256(text.encode()).hexdigest():
        problems.append(f"{json_path}: report_sha256 is not the digest of the rest of the report")
    if junit_path is None:
        return problems
    suite = ET.parse(junit_path).getroot().find("testsuite")
    if suite is None:
        return problems + [f"{junit_path}: no testsuite"]
    cases = suite.findall("testcase")
    counts = {
        "tests": len(cases),
        "failures": sum(1 for c in cases if c.find("failure") is not None),
        "errors": sum(1 for c in cases if c.find("error") is not None),
        "skipped": sum(1 for c in cases if c.find("skipped") is not None),
    }
    for key, n in counts.items():
        if suite.get(key) != str(n):
            problems.append(f"{junit_path}: {key}=\"{suite.get(key)}\" but {n} such test cases")
    try:
        float(suite.get("time"))
        datetime.datetime.fromisoformat(suite.get("timestamp"))
    except (TypeError, ValueError):
        problems.append(f"{junit_path}: the suite's time or timestamp is missing or malformed")
    for c in cases:
        try:
            float(c.get("time"))
        except (TypeError, ValueError):
            problems.append(f"{junit_path}: test case {c.get('name')} has no time")
    names = [c.get("name") for c in cases]
    labels = [c["label"] for c in report.get("cases", [])]
    # A rehearsal that did not run every case is one error case more, so
    # that no JUnit reader takes what ran for a pass.
    summary = report.get("summary", {})
    if summary.get("run", 0) < summary.get("planned", 0) or report.get("verdict") in ("running", "interrupted"):
        labels.append("the rehearsal")
        if counts["errors"] != 1:
            problems.append(f"{junit_path}: the rehearsal did not finish, and no error case says so")
    if names != labels:
        problems.append(f"{junit_path}: the test cases {names[:5]}... are not the JSON's cases {labels[:5]}...")
    return problems


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
