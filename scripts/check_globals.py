#!/usr/bin/env python3
"""Fails when the server's libraries hold a mutable object of static storage
that is not one of the few process-wide records.

Everything else the whole server shares is an object the entry point makes
and hands down (SharedState). The check reads the symbol tables of the
static libraries given (objdump -t): every object of namespace hs in a
writable data section (.data, .bss; not .data.rel.ro, which is read-only
once loaded) must be listed below. Constants made at first use (a function's
`static const` table) live in .bss too, so they are listed by name.
Run by CTest as layers.globals.
"""
import re
import subprocess
import sys

ALLOWED = {
    # The system's own records: settings and run state with the paths
    # derived from them at load, and the connection registry.
    "hs::SETTINGS", "hs::STATE", "hs::USERS",
    "hs::BASE_DIR", "hs::SETTINGS_FILE_PATH", "hs::STATE_FILE_PATH", "hs::GOODS_PATH", "hs::GOODS_ROOT_PATH",
    "hs::USERS_PATH", "hs::CELLS_PATH", "hs::ORDERS_IN_PATH", "hs::ORDERS_OUT_PATH",
    "hs::{anon}::g_settings_unreadable",
    # The logger.
    "hs::{anon}::g_logger", "hs::{anon}::g_logger_mutex", "hs::{anon}::g_recent", "hs::{anon}::g_recent_mutex",
    "hs::{anon}::g_console_writer", "hs::{anon}::g_console_mutex", "hs::{anon}::write_line()::newline",
    # Constants made at first use.
    "hs::{anon}::ONE_PIECE", "hs::{anon}::case_tables()::tables", "hs::{anon}::column()::NONE",
    "hs::{anon}::list_of()::NONE", "hs::{anon}::step_handlers()::handlers", "hs::{anon}::users_message()::head",
    "hs::API_REQUESTS_ROUTES()::routes", "hs::DB::is_outdated_item()::NONE", "hs::component_quantity()::NO_QUANTITY",
    "hs::conf_equal()::null_value", "hs::GoodsEntry::none()::NONE",
}

WRITABLE = re.compile(r"^\.(data|bss)(\..*)?$")


def plain_name(demangled):
    name = demangled.replace("(anonymous namespace)", "{anon}").replace("[abi:cxx11]", "")
    while True:
        shorter = re.sub(r"\([^()]*\)", "()", name)
        shorter = re.sub(r"<[^<>]*>", "", shorter)
        if shorter == name:
            return name
        name = shorter


def writable_objects(library):
    table = subprocess.run(["objdump", "-t", library], capture_output=True, text=True, check=True).stdout
    mangled = []
    for line in table.splitlines():
        fields = line.split()
        # "{value} {flags...} O {section} {size} {name}"
        if " O " not in line or len(fields) < 5:
            continue
        section = fields[-3]
        if WRITABLE.match(section) and "rel.ro" not in section and not fields[-1].startswith("_ZGV"):
            mangled.append(fields[-1])
    if not mangled:
        return []
    names = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True, check=True).stdout
    return [name for name in names.splitlines() if name.startswith("hs::")]


def main():
    problems = []
    for library in sys.argv[1:]:
        for name in writable_objects(library):
            if plain_name(name) not in ALLOWED:
                problems.append(f"{library}: {name}: mutable static storage; make it part of an object the entry point "
                                "hands down (SharedState), or a constant")
    for problem in problems:
        print(problem)
    if problems:
        sys.exit(1)
    print(f"{len(sys.argv) - 1} libraries: no mutable static storage beside the process-wide records")


if __name__ == "__main__":
    main()
