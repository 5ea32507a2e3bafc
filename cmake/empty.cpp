// The shared library is assembled from the folder archives; it has no sources of its own.
