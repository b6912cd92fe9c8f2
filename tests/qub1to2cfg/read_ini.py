#!/usr/bin/env python3
"""Reads an ini file with Python's configparser and prints it as JSON
({section: {key: value}}), keys as written. Usage: read_ini.py FILE ENCODING"""
import configparser
import json
import sys

parser = configparser.ConfigParser(interpolation=None, strict=False, default_section="\x00none")
parser.optionxform = str
with open(sys.argv[1], encoding=sys.argv[2]) as f:
    parser.read_file(f)
json.dump({s: dict(parser.items(s)) for s in parser.sections()}, sys.stdout, ensure_ascii=False)
