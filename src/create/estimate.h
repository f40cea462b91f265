// Estimate mode.
#pragma once

struct file_info;

void estimate_archive();
void estimate_object(file_info* file);
