// The fixed ordering of the tables, and the searches over them: one include for the rooms it is
// kept in.
//
// sort is an unstable quicksort whose every comparison and swap is fixed, because the order it
// leaves among records of equal address decides which name a lookup prints: the lookup reports the
// last record of such a run. For example the keys A 0x10, B 0x20, C 0x10, D 0x20, E 0x10, F 0x20
// end up as E C A D F B, so 0x15 reports A and 0x2F reports B; n records that all share one key end
// with the last record in the middle, the middle one first and the first one last.
//
// - keyindex.h: the address keys, the (key, position) pairs the load orders, and the selection.
// - sorter.h: sort, the recursion and the proof of its time bound; partition.h: one step of it on
//   one range; boundsindex.h: the index that bounds the lopsided steps, and its invariant, with
//   indexbound.h, what it keeps of a record; indexpass.h: the indexed step's passes over it.
// - lowerbound.h: the bound searches over the ordered tables.
// - parallelorder.h: sortOnCores, the same steps on several threads; crew.h the threads, and
//   widepartition.h one plain partition whose swaps they share.
#pragma once

#include "boundsindex.h"
#include "keyindex.h"
#include "lowerbound.h"
#include "sorter.h"

// The tool orders its pairs by key alone, so their index keeps keys.
static_assert(ordering_detail::OrdersByKey<KeyIndexLess, KeyIndex>);
