#!/usr/bin/env python3
"""Parses a metrics exposition from standard input with the Prometheus
client's text parser and prints one line per sample, "name{labels} value",
labels sorted. Exits non-zero when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    lines = []
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            lines.append(f"{sample.name}{{{labels}}} {sample.value}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
