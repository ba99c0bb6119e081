/*
 * Keeps one tally pointer per thread; each scope saves the pointer it replaces, so nested scopes
 * unwind correctly.
 */
#include "core/pass_tally.h"

namespace vmwp {
namespace {
thread_local PassTally* current = nullptr;
}  // namespace

PassTally* CurrentPassTally() { return current; }

ScopedPassTally::ScopedPassTally(PassTally& tally) : previous_(current) { current = &tally; }

ScopedPassTally::~ScopedPassTally() { current = previous_; }

}  // namespace vmwp
