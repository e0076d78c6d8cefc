#!/usr/bin/env python3
"""Writes the rule-based detector's documented default configuration as JSON to argv[1].

Written independently of the library's own writer, so that the tests can compare the two.
"""
import json
import sys

MIB = 1024 * 1024


def rule(name, region, percent, size_tracked, pattern):
    return {
        "name": name,
        "region": region,
        "percent": percent,
        "percent_comparator": "greater",
        "size_tracked": size_tracked,
        "size_tracked_comparator": "greater",
        "pattern": pattern,
    }


STREAM = {
    "window_size": 8 * MIB,
    "prefetch_interval_ms": 100,
    "prefetch_interval_high_frequency_ms": 10,
    "prefetcher": {"moving_average_latency_items": 30},
    "rate_calculation_used_history_size": 16 * MIB,
    "drop_stream_after_ms": 10000,
    "prefetch_target_cache_duration_ms": 500,
    "prefetch_to_access_ratio_limit": 0.5,
    "max_prefetch_latency_ms": 300,
    "default_pattern": "Random",
    "history_tracker": {"rings": [{"nr_blocks_exponent": 10, "block_size_exponent": 15}]},
    "range_to_initial_pattern": [
        [{"offset": 0, "length": 5120}, "Random"],
        [{"offset": 0, "length": 5 * MIB}, "ExpectingSequential"],
    ],
    "pattern_detection_rules": {
        "region_sizes": [4 * MIB, 4 * MIB, 24 * MIB],
        "rules": [
            rule("long_running_sequential", 2, 60, 20 * MIB, "Sequential"),
            rule("last_8M_sequential", 1, 90, 8 * MIB, "Sequential"),
            rule("last_4M_sequential", 0, 90, 4 * MIB, "Sequential"),
            rule("last_8M_probably_sequential", 1, 60, 8 * MIB, "ExpectingSequential"),
            rule("last_4M_probably_sequential", 0, 70, 4 * MIB, "ExpectingSequential"),
            rule("last_1M_probably_sequential", 0, 90, 1 * MIB, "ExpectingSequential"),
        ],
    },
}

CONFIG = {
    "max_streams_per_user": 3,
    "write_sync_interleave_history_items": 30,
    "write_sync_interleave_nr_items_undecided": 5,
    "write_sync_interleave_threshold_percent": 60,
    "ignore_artificial_user_id": False,
    "read_stream": STREAM,
    "write_stream": STREAM,
}

with open(sys.argv[1], "w") as out:
    json.dump(CONFIG, out)
