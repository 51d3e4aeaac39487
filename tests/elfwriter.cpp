/*
 * Builds a 32-bit ELF file in memory in two steps. layout() turns the named sections and symbols
 * into records, fills both string tables and fixes an offset for each table; bytes() then copies
 * the tables to those offsets. editedBytes() runs one edit before the layout and one after it, so
 * the second can make the records disagree with where the data lies. The file order is header,
 * section contents, symbols, symbol names, section names, section headers.
 */
#include "elfwriter.h"

#include <cstring>
#include <stdexcept>

namespace testelf {

namespace {

// The table must already hold its leading zero byte, or the first name would get offset 0, which
// means no name. Starting from that one byte, f gets offset 1 and v gets 3. A repeated name is
// stored again.
uint32_t addName(std::string& table, const std::string& name) {
    if (name.empty()) return 0;  // the leading zero byte
    auto offset = static_cast<uint32_t>(table.size());
    table += name;
    table.push_back('\0');
    return offset;
}

uint32_t align4(uint32_t n) {
    return (n + 3) & ~3u;
}

template <class T>
void put(std::string& out, uint32_t offset, const T* records, std::size_t count) {
    std::size_t size = sizeof(T) * count;
    // The buffer never shrinks, and bytes skipped over, such as alignment gaps, become zero.
    if (out.size() < offset + size) out.resize(offset + size);
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (size) std::memcpy(out.data() + offset, records, size);
}

}  // namespace

int RawElf::sectionIndex(const std::string& name) const {
    // Of duplicate names the first wins, and an empty name finds the null section at 0.
    for (std::size_t i = 0; i < sectionNameList.size(); ++i) {
        if (sectionNameList[i] == name) return static_cast<int>(i);
    }
    throw std::invalid_argument("no section " + name);
}

int RawElf::symbolIndex(const std::string& name) const {
    // Index 0 is the null symbol, listed under an empty name; starting at 1 lets a given symbol
    // without a name be found instead.
    for (std::size_t i = 1; i < symbolNameList.size(); ++i) {
        if (symbolNameList[i] == name) return static_cast<int>(i);
    }
    throw std::invalid_argument("no symbol " + name);
}

RawElf ElfImage::layout() const {
    RawElf raw;
    raw.sectionNames.push_back('\0');
    raw.symbolNames.push_back('\0');
    uint32_t offset = sizeof(Elf32_Ehdr);

    raw.sections.push_back(Elf32_Shdr{});
    raw.sectionNameList.push_back("");
    for (const Section& s : sections) {
        Elf32_Shdr sh{};
        sh.sh_name = addName(raw.sectionNames, s.name);
        // Without contents a section occupies no file space, as ELF tools expect of SHT_NOBITS.
        sh.sh_type = s.contents.empty() && s.type == SHT_PROGBITS ? SHT_NOBITS : s.type;
        sh.sh_flags = s.flags;
        sh.sh_addr = s.addr;
        sh.sh_size = s.size;
        sh.sh_addralign = 1;
        if (!s.contents.empty()) {
            sh.sh_offset = offset;
            raw.contents.emplace_back(offset, s.contents);
            // Contents of 5 bytes at offset 52 end at 57, so whatever follows starts at 60.
            offset = align4(offset + static_cast<uint32_t>(s.contents.size()));
        }
        raw.sections.push_back(sh);
        raw.sectionNameList.push_back(s.name);
    }

    raw.symbols.push_back(Elf32_Sym{});
    raw.symbolNameList.push_back("");
    for (const Symbol& s : symbols) {
        Elf32_Sym sym{};
        sym.st_name = addName(raw.symbolNames, s.name);
        sym.st_value = s.value;
        sym.st_size = s.size;
        sym.st_info = static_cast<uint8_t>(s.bind << 4 | (s.type & 0xF));
        // A raw index wins over a section name; with neither, the zeroed record stays at
        // SHN_UNDEF.
        if (s.shndx) {
            sym.st_shndx = *s.shndx;
        } else if (!s.section.empty()) {
            sym.st_shndx = static_cast<uint16_t>(raw.sectionIndex(s.section));
        }
        raw.symbols.push_back(sym);
        raw.symbolNameList.push_back(s.name);
    }

    // The three tables are not in the list yet, so its size is the index .symtab will get, and
    // .strtab takes the next one. Two given sections make these 3 and 4.
    const auto symtab = static_cast<uint32_t>(raw.sections.size());
    Elf32_Shdr symSh{};
    symSh.sh_name = addName(raw.sectionNames, ".symtab");
    symSh.sh_type = SHT_SYMTAB;
    symSh.sh_offset = raw.symbolTableOffset = offset;
    symSh.sh_size = static_cast<uint32_t>(raw.symbols.size() * sizeof(Elf32_Sym));
    symSh.sh_link = symtab + 1;
    symSh.sh_info = 1;
    symSh.sh_addralign = 4;
    symSh.sh_entsize = sizeof(Elf32_Sym);
    offset += symSh.sh_size;

    // The name goes in before the size is taken, so that the section-name table holds its own name.
    auto stringTable = [&raw, &offset](const char* name, const std::string& table, uint32_t& at) {
        Elf32_Shdr sh{};
        sh.sh_name = addName(raw.sectionNames, name);
        sh.sh_type = SHT_STRTAB;
        sh.sh_offset = at = offset;
        sh.sh_size = static_cast<uint32_t>(table.size());
        sh.sh_addralign = 1;
        offset += sh.sh_size;
        return sh;
    };
    Elf32_Shdr strSh = stringTable(".strtab", raw.symbolNames, raw.symbolNamesOffset);
    // This call comes last because the size it takes must also cover the names .symtab and
    // .strtab, added just above.
    Elf32_Shdr shstrSh = stringTable(".shstrtab", raw.sectionNames, raw.sectionNamesOffset);
    offset = align4(offset);

    // symtabIndex() and its two neighbours count back from the end of the list, so they depend on
    // this order.
    raw.sections.push_back(symSh);
    raw.sections.push_back(strSh);
    raw.sections.push_back(shstrSh);
    raw.sectionNameList.insert(raw.sectionNameList.end(), {".symtab", ".strtab", ".shstrtab"});

    // bytes() goes by this copy, so a later change of e_shoff moves where a reader looks, not the
    // table itself.
    raw.sectionTableOffset = offset;
    Elf32_Ehdr& h = raw.ehdr;
    std::memcpy(h.e_ident, ELFMAG, sizeof ELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[6] = 1;  // EV_CURRENT
    h.e_type = type;
    h.e_machine = machine;
    h.e_version = 1;
    h.e_shoff = offset;
    h.e_ehsize = sizeof(Elf32_Ehdr);
    h.e_shentsize = sizeof(Elf32_Shdr);
    h.e_shnum = static_cast<uint16_t>(raw.sections.size());
    h.e_shstrndx = static_cast<uint16_t>(raw.sections.size() - 1);
    return raw;
}

ElfImage baseImage() {
    ElfImage image;
    // Neither section has contents, so layout() makes both SHT_NOBITS and the file holds just the
    // header and the tables.
    image.sections = {
        {.name = ".text", .addr = 0x1000, .size = 0x1000},
        {.name = ".data", .addr = 0x3000, .size = 0x100, .flags = SHF_ALLOC | SHF_WRITE},
    };
    image.symbols = {
        {.name = "f", .value = 0x1000, .size = 0x100, .type = STT_FUNC, .section = ".text"},
        {.name = "v", .value = 0x3000, .size = 4, .type = STT_OBJECT, .section = ".data"},
    };
    return image;
}

std::string editedBytes(ElfImage image, const std::function<void(ElfImage&)>& editImage,
                        const std::function<void(RawElf&)>& editRaw) {
    if (editImage) editImage(image);
    RawElf raw = image.layout();
    if (editRaw) editRaw(raw);
    return raw.bytes();
}

std::string RawElf::bytes() const {
    std::string out;
    // Where tables overlap, the later write wins: symbol names lengthened after the layout can
    // lose their tail to the section names.
    put(out, 0, &ehdr, 1);
    for (const auto& [offset, data] : contents)
        put(out, offset, data.data(), data.size());
    put(out, symbolTableOffset, symbols.data(), symbols.size());
    put(out, symbolNamesOffset, symbolNames.data(), symbolNames.size());
    put(out, sectionNamesOffset, sectionNames.data(), sectionNames.size());
    put(out, sectionTableOffset, sections.data(), sections.size());
    return out;
}

}  // namespace testelf
