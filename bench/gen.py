#!/usr/bin/env python3
"""Makes a large 32-bit executable with the real toolchain, and address lists for it.

The program is assembly written here and turned into an executable by `as --32` and
`ld -m elf_i386`. For a target of S symbol-table entries it holds about 0.6 S functions with sizes,
a quarter as many objects in .data, .rodata and .bss, aliases (a second name at the same address),
zero-size labels inside functions, local and global symbols, and thread-local objects. The code is
spread over several object files, so the linked symbol table has the order a linker gives it: the
locals of each file in turn, then the globals in the linker's own order.

    gen.py elf SYMBOLS OUT.elf        make the executable
    gen.py addrs IN.elf COUNT OUT     write COUNT addresses, one argument per line
    gen.py overlap OUT.elf            a file of 2^31 - 1 bytes whose three tables are one region
    gen.py names KIND OUT.elf         a 64 MiB symbol-name table with one name in it: KIND is short,
                                      long (40000 bytes), unterminated (it runs to the table's end)
                                      or reserved (64 MiB of control bytes, the symbol at SHN_ABS)
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

FILES = 16  # object files; several give the linker's real symbol order


def function_count(symbols):
    # functions, objects (1/4), aliases (1/10), labels (1/10), TLS (1/50) add up to about 1.47.
    return max(8, int(symbols / 1.47))


def write_part(path, part, parts, nfunc, rng):
    """Writes the share `part` of the functions and their objects into one assembly file."""
    lo = nfunc * part // parts
    hi = nfunc * (part + 1) // parts
    text, data, rodata, bss, tdata, tbss = [], [], [], [], [], []
    for i in range(lo, hi):
        glob = rng.random() < 0.5
        name = "%s_%06x_%s" % ("fn" if glob else "lf", i, "abcdefghijklmnopqrstuvwxyz"[i % 26] * (i % 19 + 6))
        size = rng.randint(4, 60)
        out = text
        if glob:
            out.append("\t.globl %s\n" % name)
        out.append("\t.type %s, @function\n" % name)
        if i % 10 == 3:  # an alias: a second name at the same address and of the same size
            alias = "al_%06x_%s" % (i, name[10:])
            if rng.random() < 0.5:
                out.append("\t.globl %s\n" % alias)
            out.append("\t.type %s, @function\n%s:\n\t.size %s, %d\n" % (alias, alias, alias, size))
        out.append("%s:\n" % name)
        if i % 10 == 7:  # a zero-size label inside the function hides the rest of it
            cut = rng.randint(1, size - 1)
            label = "lb_%06x" % i
            out.append("\t.skip %d, 0x90\n\t.type %s, @function\n%s:\n\t.skip %d, 0x90\n"
                       % (cut, label, label, size - cut))
        else:
            out.append("\t.skip %d, 0x90\n" % size)
        out.append("\t.size %s, %d\n" % (name, size))
        if i % 4 == 0:  # an object for every fourth function
            osize = rng.choice((1, 2, 4, 4, 8, 8, 16, 24, 32, 64))
            oname = "%s_%06x_data" % ("ob" if glob else "lo", i)
            dest = (data, data, rodata, bss)[(i // 4) % 4]
            if glob:
                dest.append("\t.globl %s\n" % oname)
            dest.append("\t.type %s, @object\n" % oname)
            if i % 40 == 8:
                alias = "ao_%06x" % i
                dest.append("\t.type %s, @object\n%s:\n\t.size %s, %d\n" % (alias, alias, alias, osize))
            dest.append("%s:\n\t.skip %d\n\t.size %s, %d\n" % (oname, osize, oname, osize))
        if i % 50 == 11:
            tname = "tv_%06x" % i
            dest = tdata if i % 100 == 11 else tbss
            dest.append("\t.globl %s\n\t.type %s, @tls_object\n%s:\n\t.skip 4\n\t.size %s, 4\n"
                        % (tname, tname, tname, tname))
    with open(path, "w") as f:
        f.write('\t.file "part%d.s"\n' % part)
        if part == 0:
            f.write("\t.text\n\t.globl _start\n\t.type _start, @function\n_start:\n\tret\n\t.size _start, 1\n")
        for section, lines in ((".text", text), (".data", data), (".section .rodata", rodata),
                               (".bss", bss), ('.section .tdata,"awT",@progbits', tdata),
                               ('.section .tbss,"awT",@nobits', tbss)):
            if lines:
                f.write("\t%s\n" % section)
                f.writelines(lines)


def make_elf(symbols, out):
    nfunc = function_count(symbols)
    rng = random.Random(symbols)
    with tempfile.TemporaryDirectory() as tmp:
        parts = FILES if nfunc >= 1000 else 1
        objs, procs = [], []
        for p in range(parts):
            src = os.path.join(tmp, "part%d.s" % p)
            obj = os.path.join(tmp, "part%d.o" % p)
            write_part(src, p, parts, nfunc, rng)
            procs.append(subprocess.Popen(["as", "--32", "-o", obj, src]))
            objs.append(obj)
        for proc in procs:
            if proc.wait() != 0:
                sys.exit("as failed")
        subprocess.run(["ld", "-m", "elf_i386", "-o", out + ".tmp"] + objs, check=True)
    os.replace(out + ".tmp", out)


def read_elf(path):
    """Returns the allocated sections (addr, size) and the values of the typed symbols."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 32)
    shnum, = struct.unpack_from("<H", data, 48)
    sections = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
    alloc = [(s[3], s[5]) for s in sections if s[2] & 2 and s[5] > 0]
    values = []
    for s in sections:
        if s[1] == 2:  # SHT_SYMTAB
            for name, value, size, info, other, shndx in struct.iter_unpack("<IIIBBH", data[s[4]:s[4] + s[5]]):
                if info & 0xF in (1, 2, 6):
                    values.append(value)
            break
    return alloc, values


def make_addresses(path, count, out):
    """Spread over code and data: symbol starts (aliases included), addresses inside sections,
    addresses between and around them."""
    alloc, values = read_elf(path)
    rng = random.Random(count * 7919 + len(values))
    lo = min(a for a, _ in alloc)
    hi = max(a + s for a, s in alloc)
    weights = [s for _, s in alloc]
    lines = []
    for _ in range(count):
        r = rng.random()
        if r < 0.35:
            a = rng.choice(values)
        elif r < 0.85:
            addr, size = rng.choices(alloc, weights)[0]
            a = addr + rng.randrange(size)
        elif r < 0.97:
            a = rng.randrange(lo - 0x1000, hi + 0x1000)
        else:
            a = rng.randrange(1 << 32)
        lines.append("0x%x\n" % a)
    with open(out + ".tmp", "w") as f:
        f.writelines(lines)
    os.replace(out + ".tmp", out)


def make_overlap(out):
    """The largest file the tool opens, crafted for the most memory: the section names, the symbols
    and the symbol names all lie in one region that fills the file, and every record of it is a
    typed, undefined symbol (so each is selected; all start at one address, which orders fast)."""
    size, start = 2**31 - 1, 4096
    region = size - start
    sections = [(0,) * 10,
                (0, 3, 0, 0, start, region, 0, 0, 1, 0),  # section names
                (0, 2, 0, 0, start, region - region % 16, 3, 0, 4, 16),  # symbols
                (0, 3, 0, 0, start, region, 0, 0, 1, 0)]  # symbol names
    header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 3, 1, 0, 0, 52, 0, 52,
                         0, 0, 40, len(sections), 1)
    head = header + b"".join(struct.pack("<10I", *sh) for sh in sections)
    chunk = struct.pack("<IIIBBH", 0, 0x1000, 16, 0x12, 0, 0) * (1 << 16)
    with open(out + ".tmp", "wb") as f:
        f.write(head + b"\0" * (start - len(head)))
        left = region
        while left:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n
    os.replace(out + ".tmp", out)


NAME_KINDS = ("short", "long", "unterminated", "reserved")


def make_names(kind, out, table=64 << 20):
    """One function f at 0x1000 in .text whose name starts at offset 1 of a symbol-name table of
    `table` bytes, the rest of which is filler without a zero byte. "short" ends the name after f,
    "long" after 40000 bytes (a line shows the same 32766 as for "unterminated", whose name runs to
    the table's end). "reserved" puts the symbol at SHN_ABS, so that the load ends with a message
    naming it, and fills the table with control bytes, each of which the message escapes."""
    if kind not in NAME_KINDS:
        sys.exit("gen.py names: KIND is one of " + ", ".join(NAME_KINDS))
    if kind == "reserved":
        strtab = bytearray(b"\x01" * table)
    else:
        strtab = bytearray(b"n" * table)
        strtab[1] = ord("f")
        end = {"short": 2, "long": 1 + 40000, "unterminated": None}[kind]
        if end is not None:
            strtab[end] = 0
    strtab[0] = 0
    shstr = b"\0.text\0.symtab\0.strtab\0.shstrtab\0"
    shoff = 52
    shstr_off = shoff + 5 * 40
    sym_off = (shstr_off + len(shstr) + 3) & ~3
    str_off = sym_off + 32
    shndx = 0xFFF1 if kind == "reserved" else 1
    symbols = struct.pack("<IIIBBH", 0, 0, 0, 0, 0, 0) + struct.pack("<IIIBBH", 1, 0x1000, 0x1000, 0x12, 0, shndx)
    sections = [(0,) * 10,
                (1, 8, 6, 0x1000, 0, 0x1000, 0, 0, 16, 0),  # .text, no bits in the file
                (7, 2, 0, 0, sym_off, len(symbols), 3, 1, 4, 16),
                (15, 3, 0, 0, str_off, table, 0, 0, 1, 0),
                (23, 3, 0, 0, shstr_off, len(shstr), 0, 0, 1, 0)]
    header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 2, 3, 1, 0, 0, shoff, 0, 52,
                         0, 0, 40, len(sections), 4)
    head = header + b"".join(struct.pack("<10I", *sh) for sh in sections) + shstr
    head += b"\0" * (sym_off - len(head)) + symbols
    with open(out + ".tmp", "wb") as f:
        f.write(head)
        f.write(strtab)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "elf":
        make_elf(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "addrs":
        make_addresses(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "overlap":
        make_overlap(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "names":
        make_names(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
