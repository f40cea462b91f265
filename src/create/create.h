// The archive creation pass.
#pragma once

struct file_info;

void create_archive();
void archive_object(file_info* file);
void archive_file(file_info* file);
