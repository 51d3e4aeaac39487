#include "elflookup.h"

int main(int argc, char** argv) {
    return elflookup::entry(argc, argv);
}
