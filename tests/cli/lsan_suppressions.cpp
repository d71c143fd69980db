// SDL keeps its error text in thread-local storage that it frees only for
// threads it created itself: a message box shown from one of our threads
// (the fatal-error hook runs on whichever thread failed) leaves that buffer
// behind when the thread ends. Not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2\n"; }
