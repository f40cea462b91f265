// Raw devices: partitions whose contents are archived or restored as data.
#pragma once

// -r: request a raw partition from the raw-partition table (E229 when unknown).
void raw_request(const char* name);
// Raw partitions requested with -r.
int raw_request_count();
