/* A small freestanding 32-bit program, linked without a C library: the sample that the README
   looks addresses up in. It has local and global functions, an alias, a C++ name, data, read-only
   data and zero-filled data, and bytes that no symbol covers. */
int counter = 1;
static const char greeting[] = "hello";
int scratch[16];

/* Named as a C++ compiler names demo::twice(int), so that c++filt has a name to demangle. */
__attribute__((noinline)) static int twice(int x) __asm__("_ZN4demoL5twiceEi");
static int twice(int x) { return 2 * x; }

int step(int x) {
    counter += twice(x);
    scratch[counter & 15] = x;
    return counter;
}

/* The string has no symbol of its own: its bytes are found only as part of their section. */
const char* banner(void) { return "an unnamed string"; }

/* A second name for step: both start at one address. */
int advance(int x) __attribute__((alias("step")));

void _start(void) {
    for (;;) advance(greeting[counter & 3]);
}
