"""Prints the table of bench/json from Google Benchmark's JSON output: per
body (reading) and per reply (writing), the median CPU time of the host's
code and of jsoncpp's over the repetitions, and their ratio (above 1: the
host's is faster)."""
import json
import statistics
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
ORDER = {"read": ["token_get", "status_4", "status_1000", "largest_1mib", "login"],
         "write": ["token_get", "status_4", "friends_100"]}


def medians(path):
    with open(path) as f:
        report = json.load(f)
    runs = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b["cpu_time"] * UNIT_NS[b["time_unit"]])
    return report["context"], {name: statistics.median(t) for name, t in runs.items()}


def show(ns):
    return f"{ns / 1e3:.1f} us" if ns >= 1e4 else f"{ns:.0f} ns"


def main():
    context, t = medians(sys.argv[1])
    print(f"machine: {context.get('num_cpus')} cpus, {context.get('mhz_per_cpu')} MHz; "
          "medians of the repetitions, CPU time")
    for direction, others in (("read", ["jsoncpp_checked", "jsoncpp_bare"]),
                              ("write", ["jsoncpp"])):
        names = [n for n in ORDER[direction] if f"{direction}/{n}/host" in t]
        names += sorted({k.split("/")[1] for k in t if k.startswith(direction + "/")} - set(names))
        print()
        header = f"{direction:<14}{'host':>12}" + "".join(f"{o:>18}{'/ host':>8}" for o in others)
        print(header)
        for name in names:
            host = t.get(f"{direction}/{name}/host")
            line = f"{name:<14}{show(host) if host else '-':>12}"
            for o in others:
                v = t.get(f"{direction}/{name}/{o}")
                ratio = f"{v / host:.2f}" if v and host else "-"
                line += f"{show(v) if v else '-':>18}{ratio:>8}"
            print(line)


if __name__ == "__main__":
    main()
