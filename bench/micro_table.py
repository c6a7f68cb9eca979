"""Prints the table of the handler micro-benchmarks from Google Benchmark's
JSON output: the best CPU time per call over the repetitions, for `status`
also per element beside the floor, and per call through the service. The best run is the one least
disturbed by other work on the machine."""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def best_times(path):
    with open(path) as f:
        report = json.load(f)
    result = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            result[b["run_name"]] = None
            continue
        if b.get("run_type") == "aggregate":
            continue
        ns = b["cpu_time"] * UNIT_NS[b["time_unit"]] / b.get("elements", 1)
        name = b.get("run_name", b["name"])
        if name not in result or (result[name] is not None and ns < result[name]):
            result[name] = ns
    return report["context"], result


def main():
    context, t = best_times(sys.argv[1])
    print(f"machine: {context.get('num_cpus')} cpus, {context.get('mhz_per_cpu')} MHz")
    print()
    print(f"{'method':<16}{'ns/call':>12}")
    for name in sorted(k for k in t if k.startswith("method/")):
        v = t[name]
        print(f"{name[len('method/'):]:<16}{'skipped' if v is None else f'{v:.0f}':>12}")
    print()
    print(f"{'through service':<20}{'ns/call':>12}")
    for name in sorted(k for k in t if k.startswith("service/")):
        v = t[name]
        print(f"{name[len('service/'):]:<20}{'skipped' if v is None else f'{v:.0f}':>12}")
    print()
    print(f"{'status elements':<16}{'handler ns/el':>15}{'floor ns/el':>13}{'ratio':>8}"
          f"{'handler growth':>16}{'floor growth':>14}")
    sizes = sorted(int(k.split("/")[1]) for k in t if k.startswith("floor/"))
    base_h, base_f = t.get("status/10"), t.get("floor/10")
    for n in sizes:
        h, f = t.get(f"status/{n}"), t.get(f"floor/{n}")
        ratio = f"{h / f:.2f}" if h and f else "-"
        gh = f"{h / base_h:.2f}x" if h and base_h else "-"
        gf = f"{f / base_f:.2f}x" if f and base_f else "-"
        hs = f"{h:.0f}" if h else "skipped"
        fs = f"{f:.0f}" if f else "-"
        print(f"{n:<16}{hs:>15}{fs:>13}{ratio:>8}{gh:>16}{gf:>14}")


if __name__ == "__main__":
    main()
