# A seed for the fuzzer, assembled with as --32 and linked with ld -m elf_i386: labels of every
# symbol type the tool knows, two names at one address, a zero-size label inside a function,
# thread-local data and a common block.
        .text
        .globl  _start
        .type   _start, @function
_start:
        call    inner
        jmp     _start
        .size   _start, . - _start

        .type   inner, @function
inner:
        nop
mid:                                # no type and no size: hides inner from here on
        ret
        .size   inner, . - inner

        .globl  alias
        .type   alias, @function
        .set    alias, inner

        .data
        .type   value, @object
value:  .long   1, 2, 3, 4
        .size   value, . - value

        .section .tdata, "awT", @progbits
        .type   slot, @tls_object
slot:   .long   7
        .size   slot, 4

        .comm   block, 32, 4
