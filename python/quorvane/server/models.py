"""Request and response models of the planner's JSON API (pydantic 1.10).

A scenario travels as its document: the TOML file's tables and keys, with
their units in the key names, so a 422 names the key a user knows from the
file (``scenario.errors.sigma_time_ns``). Every number must be finite; the
checks that need the whole scenario (which keys a configuration needs, how
a satellite is given) are the scenario reader's own, so a document and a
file pass the same checks.
"""
from __future__ import annotations

from datetime import datetime
from typing import Dict, List, Optional

from pydantic import BaseModel, Extra, confloat, conint, conlist, constr, validator

# The server's caps, stated in the API's description and its 413/422 messages.
MAX_GRID_POINTS = 4_000_000
MAX_BODY_BYTES = 1 << 20
MAX_POINTS = 10_000
MAX_TARGETS = 100

Finite = confloat(allow_inf_nan=False)
Latitude = confloat(ge=-90.0, le=90.0, allow_inf_nan=False)
Sigma = confloat(ge=0.0, allow_inf_nan=False)
Carrier = confloat(gt=0.0, allow_inf_nan=False)
Name = constr(max_length=200)
Vector3 = conlist(Finite, min_items=3, max_items=3)


class _Strict(BaseModel):
    class Config:
        extra = Extra.forbid


# --------------------------------------------------------------------------
# The scenario document (the TOML file's structure)


class RegionDoc(_Strict):
    lat_min_deg: Latitude
    lat_max_deg: Latitude
    lon_min_deg: Finite
    lon_max_deg: Finite
    step_deg: Finite

    @validator("step_deg")
    def _nonzero(cls, v):
        if v == 0.0:
            raise ValueError("must be a non-zero number of degrees")
        return v


class ErrorsDoc(_Strict):
    sigma_time_ns: Optional[Sigma]
    sigma_freq_hz: Optional[Sigma]
    sigma_sat_pos_m: Optional[Sigma]
    sigma_sat_vel_m_s: Optional[Sigma]


class SignalDoc(_Strict):
    carrier_freq_mhz: Optional[Carrier]
    ref_carrier_freq_mhz: Optional[Carrier]


class SatelliteDoc(_Strict):
    """One of three forms: geostationary_lon_deg; position_m; or a sub-point
    with altitude, speed and heading. velocity_m_s goes with the first two."""
    name: Optional[Name]
    geostationary_lon_deg: Optional[Finite]
    position_m: Optional[Vector3]
    velocity_m_s: Optional[Vector3]
    sub_lon_deg: Optional[Finite]
    sub_lat_deg: Optional[Latitude]
    altitude_km: Optional[Finite]
    speed_km_s: Optional[Finite]
    heading_deg: Optional[Finite]


class PlaceDoc(_Strict):
    name: Optional[Name]
    lon_deg: Finite
    lat_deg: Latitude
    height_m: Optional[Finite]


class EllipsesDoc(_Strict):
    probability: Optional[confloat(ge=0.0, lt=1.0, allow_inf_nan=False)]


class VisibilityDoc(_Strict):
    """Line of sight: no value where a satellite is below the mask; mask = false for none."""
    elevation_mask_deg: Optional[confloat(ge=-90.0, le=90.0, allow_inf_nan=False)]
    mask: Optional[bool]


class ScenarioDoc(_Strict):
    """A scenario as its TOML file holds it (see ``quorvane scenarios NAME``)."""
    name: Optional[Name]
    title: Optional[constr(max_length=500)]
    configuration: constr(max_length=10)
    region: RegionDoc
    errors: ErrorsDoc
    signal: Optional[SignalDoc]
    satellite: conlist(SatelliteDoc, min_items=1, max_items=3)
    station: Optional[PlaceDoc]
    reference: Optional[PlaceDoc]
    ellipses: Optional[EllipsesDoc]
    visibility: Optional[VisibilityDoc]
    target: conlist(PlaceDoc, max_items=MAX_TARGETS) = []


# --------------------------------------------------------------------------
# Requests


class Region(_Strict):
    """Grid bounds in degrees, latitude pair first as everywhere in the package."""
    lat_min: Latitude
    lat_max: Latitude
    lon_min: Finite
    lon_max: Finite


class MapRequest(_Strict):
    """A GDOP map of the scenario, over its own region and step unless given.

    ``nodes`` sets the step so the region's longer side has that many nodes
    (the planner's preview); ``step_deg`` sets it directly; not both.
    ``colour_range_m`` holds the colour scale (metres) across edits.
    ``time_utc`` picks the instant of a scenario with a time window.
    """
    scenario: ScenarioDoc
    region: Optional[Region]
    step_deg: Optional[Finite]
    nodes: Optional[conint(ge=2, le=4000)]
    colour_range_m: Optional[conlist(confloat(gt=0.0, allow_inf_nan=False), min_items=2,
                                     max_items=2)]
    time_utc: Optional[datetime]

    @validator("nodes")
    def _one_resolution(cls, v, values):
        if v is not None and values.get("step_deg") is not None:
            raise ValueError("give nodes or step_deg, not both")
        return v

    @validator("step_deg")
    def _nonzero(cls, v):
        if v is not None and v == 0.0:
            raise ValueError("must be a non-zero number of degrees")
        return v

    @validator("colour_range_m")
    def _ordered(cls, v):
        if v is not None and not v[0] < v[1]:
            raise ValueError("must be [low, high] with low < high (metres)")
        return v


class EllipseRequest(_Strict):
    """The error ellipse at a point, at the scenario's probability unless given.

    ``view_span_deg`` (the shorter side of the view) sets the magnification
    that makes the drawn ellipse visible."""
    scenario: ScenarioDoc
    lon: Finite
    lat: Latitude
    probability: Optional[confloat(ge=0.0, lt=1.0, allow_inf_nan=False)]
    view_span_deg: Optional[confloat(gt=0.0, allow_inf_nan=False)]
    time_utc: Optional[datetime]


class CovarianceRequest(_Strict):
    """The 3x3 ECEF position covariance at points: [[lon, lat], ...] in degrees."""
    scenario: ScenarioDoc
    points: conlist(conlist(Finite, min_items=2, max_items=2), min_items=1,
                    max_items=MAX_POINTS)
    time_utc: Optional[datetime]

    @validator("points")
    def _latitudes(cls, v):
        for k, (_, lat) in enumerate(v):
            if not -90.0 <= lat <= 90.0:
                raise ValueError(f"point {k}: latitude must lie in [-90, 90] degrees, got {lat}")
        return v


class TomlUpload(_Strict):
    """A scenario file's text, read with the same checks as a file on disk."""
    toml: constr(max_length=MAX_BODY_BYTES)
    filename: Optional[constr(max_length=255)]


class DownloadRequest(_Strict):
    scenario: ScenarioDoc
    region: Optional[Region]
    step_deg: Optional[Finite]
    nodes: Optional[conint(ge=2, le=4000)]
    time_utc: Optional[datetime]


# --------------------------------------------------------------------------
# Responses


class ScenarioEntry(BaseModel):
    name: str
    title: str
    configuration: str


class ScenarioList(BaseModel):
    scenarios: List[ScenarioEntry]
    initial: str


class Field(BaseModel):
    """An editable number of the page: its document key, label and unit."""
    key: str
    label: str
    unit: str
    minimum: Optional[float]
    exclusive_minimum: bool = False


class TimeWindow(BaseModel):
    start_utc: datetime
    end_utc: datetime
    step_s: float


class ScenarioInfo(BaseModel):
    document: ScenarioDoc
    configuration: str
    title: str
    fields: List[Field]
    # A scenario over a time window gets a time slider; none has one yet.
    window: Optional[TimeWindow]


class ColourBar(BaseModel):
    unit: str
    scale: float = 1.0
    low: float
    high: float
    ticks: List[float]
    colours: List[str]


class Layer(BaseModel):
    """An extra raster over the map, e.g. nodes without a value."""
    id: str
    label: str
    image: str


class MapResponse(BaseModel):
    configuration: str
    shape: List[int]
    step_deg: float
    lat: List[float]
    lon: List[float]
    bounds: List[List[float]]
    image: str
    colour_bar: Optional[ColourBar]
    isolines: dict
    layers: List[Layer]
    min_m: Optional[float]
    max_m: Optional[float]
    median_m: Optional[float]
    title: str


class EllipseResponse(BaseModel):
    configuration: str
    lon: float
    lat: float
    probability: float
    gdop_m: Optional[float]
    sigma_major_m: Optional[float]
    sigma_minor_m: Optional[float]
    semi_major_m: Optional[float]
    semi_minor_m: Optional[float]
    azimuth_deg: Optional[float]
    cep50_m: Optional[float]
    r95_m: Optional[float]
    kappa: Optional[float]
    east_variance_m2: Optional[float]
    north_variance_m2: Optional[float]
    east_north_covariance_m2: Optional[float]
    budget: Dict[str, Optional[float]]
    budget_labels: Dict[str, str]
    magnification: int
    contour: Optional[List[List[float]]]
    # False when a satellite is below the mask at the point: no contour, no numbers.
    visible: bool = True
    note: Optional[str]


class CovarianceResponse(BaseModel):
    configuration: str
    covariance: List[Optional[List[List[Optional[float]]]]]


class DownloadFormat(BaseModel):
    id: str
    label: str
    media_type: str
    suffix: str


class ErrorMessage(BaseModel):
    detail: str
