"""File formats of a GDOP map, its ellipses and points: one module per format.

Each writer takes plain inputs (the library's axes ``lat``, ``lon`` in
degrees, ``values`` in metres with NaN for no value, a small metadata
mapping) and writes its file atomically (:mod:`.atomic`). Import the writer
you need; nothing heavy is imported here.

- :mod:`.geotiff`  Cloud-Optimised GeoTIFF      ``write_geotiff``
- :mod:`.netcdf`   NetCDF-CF (via :mod:`.cf`)   ``write_netcdf``
- :mod:`.kml`      KML / KMZ for Google Earth   ``write_kml``
- :mod:`.geojson`  isolines, ellipses, points   ``isoline_features``, ``write_geojson``
- :mod:`.csv`      lat, lon, GDOP table         ``write_csv``
- :mod:`.asc`      ESRI ASCII grid + .prj       ``write_ascii_grid``
- :mod:`.zarr`     Zarr store of a lazy Dataset   ``write_dataset_zarr`` (streamed: ``engines.write_zarr``)
- :mod:`.names`    safe, whole output names     ``OutputNames``, ``file_stem``
"""
