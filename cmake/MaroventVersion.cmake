# The one version of the library, its Windows packages and the host tool's archive,
# which go together.
set(MAROVENT_VERSION 1.0.0)
