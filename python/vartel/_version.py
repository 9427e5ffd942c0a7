# The one version string of the distribution (vavazuve + vartel). setup.py
# reads it from this file without importing the package.
__version__ = "0.2.0"
