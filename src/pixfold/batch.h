// Many files in one command: the next files are decoded and coded into
// memory on up to four threads (fewer with fewer cores) while the driver
// writes one, and the lines and files
// come out exactly as the files converted one after another would give them.
#pragma once

// Converts paths[0 .. count − 1] in order of their lines and outputs.
// Returns 1 when any path failed, else 0.
int convert_batch(int count, char** paths);
