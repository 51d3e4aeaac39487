// The process entry; the run and its error report are elflookup::entry's.
#include "elflookup.h"

int main(int argc, char** argv) {
    return elflookup::entry(argc, argv);
}
