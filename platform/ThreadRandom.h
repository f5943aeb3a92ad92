#pragma once

// 0..32767 from a generator of the calling thread: the per-thread rand() of
// the original platform. glibc's rand() is shared by all threads and reaches
// 2^31-1, so it is not used.
int ThreadRandom();
