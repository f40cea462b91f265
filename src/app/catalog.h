// The -G archive catalog.
#pragma once

// Build the archive catalog for -G (start-up step 15): a child lists the
// files into a temporary file, which becomes the catalog file of the run.
// Problems give W235 and the run goes on without a catalog.
void make_catalog();
