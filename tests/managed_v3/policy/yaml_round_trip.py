#!/usr/bin/env python3
"""Reads every rendered configuration back with PyYAML's safe loader (an independent YAML 1.1
parser that guesses types for plain scalars) and checks that it holds exactly the keys, order,
types and values the renderer asked for."""
import json
import subprocess
import sys

import yaml


class PairsLoader(yaml.SafeLoader):
    """Builds mappings as lists of (key, value) pairs so that order and repeats stay visible."""


def construct_pairs(loader, node):
    return [(loader.construct_object(k, deep=True), loader.construct_object(v, deep=True))
            for k, v in node.value]


PairsLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, construct_pairs)


def same(expected, actual, path):
    if type(expected) is not type(actual):
        raise AssertionError(f"{path}: type {type(actual).__name__} ({actual!r}), "
                             f"expected {type(expected).__name__} ({expected!r})")
    if isinstance(expected, list):
        if len(expected) != len(actual):
            raise AssertionError(f"{path}: {len(actual)} entries, expected {len(expected)}")
        for i, (e, a) in enumerate(zip(expected, actual)):
            same(e, a, f"{path}[{i}]")
    elif isinstance(expected, tuple):
        same(expected[0], actual[0], f"{path}<key>")
        same(expected[1], actual[1], f"{path}.{expected[0]}")
    elif expected != actual:
        raise AssertionError(f"{path}: {actual!r}, expected {expected!r}")


def main():
    output = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout
    cases = json.loads(output, object_pairs_hook=lambda pairs: [tuple(p) for p in pairs])
    checked = 0
    for index, case in enumerate(cases):
        case = dict(case)
        documents = list(yaml.load_all(case["yaml"], Loader=PairsLoader))
        if len(documents) != 1:
            raise AssertionError(f"case {index}: {len(documents)} documents")
        same(case["expected"], documents[0], f"case {index}")
        checked += 1
    if checked == 0:
        raise AssertionError("no cases")
    print(f"{checked} documents read back unchanged")


if __name__ == "__main__":
    main()
