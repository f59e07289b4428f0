// @ts-check
// The empty environments screen's illustration: three linked environment cards. Drawn in the page
// so its colours come from the theme's own tokens and it sits on either background without a box.

/** @param {{ x: number, y: number, wide: boolean }} props */
function Card({ x, y, wide }) {
  return (
    <g transform={`translate(${x} ${y})`}>
      <rect class="wb-env-art-card" x="0" y="0" width="316" height={wide ? 229 : 141} rx="22" />
      <circle class="wb-env-art-mark" cx="61" cy={wide ? 62 : 53} r={wide ? 26 : 22} />
      <rect class="wb-env-art-line" x="105" y={wide ? 42 : 39} width="175" height="16" rx="8" />
      <rect class="wb-env-art-line" x="105" y={wide ? 70 : 66} width="131" height="15" rx="7.5" />
      {wide && (
        <>
          <rect class="wb-env-art-text" x="35" y="141" width="245" height="21" rx="10.5" />
          <rect class="wb-env-art-text" x="35" y="179" width="175" height="18" rx="9" />
        </>
      )}
    </g>
  );
}

/** @param {{ class?: string }} props */
export function EnvironmentsArt({ class: className = "" }) {
  return (
    <svg class={`wb-env-art ${className}`} viewBox="0 0 1344 896" aria-hidden="true" focusable="false">
      <rect class="wb-env-art-box" x="235" y="185" width="875" height="526" rx="42" />
      <rect class="wb-env-art-mark" x="619" y="365" width="106" height="9" />
      <rect class="wb-env-art-mark" x="668" y="365" width="9" height="153" />
      <Card x={305} y={255} wide />
      <Card x={725} y={255} wide />
      <Card x={515} y={518} wide={false} />
    </svg>
  );
}
