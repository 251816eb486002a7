import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { mergeClassNames } from "../../shared/classNames";
import { useLanguage } from "../../shared/i18n";
import { clampPanelWidth, initialPanelWidth, keyedPanelWidth, LIST_MIN_PX, PANEL_DEFAULT_PX, PANEL_MIN_PX, PANEL_WIDTH_KEY } from "../../model/workspace";
import { readStored, writeStored } from "../../shared/storage";
import "./workspace.css";

export function ResizableSplit({ main, panel, minListWidth = LIST_MIN_PX }: { main: ReactNode; panel: ReactNode; minListWidth?: number }) {
  const { t } = useLanguage();
  const split = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(() => initialPanelWidth(readStored(PANEL_WIDTH_KEY) ?? null));
  const [dragging, setDragging] = useState(false);
  const widthRef = useRef(width);
  widthRef.current = width;

  const splitWidth = useCallback(() => split.current?.getBoundingClientRect().width || window.innerWidth, []);
  const clamp = useCallback((requested: number) => clampPanelWidth(requested, splitWidth(), minListWidth), [splitWidth, minListWidth]);
  const choose = useCallback(
    (requested: number) => {
      const next = clamp(requested);
      setWidth(next);
      writeStored(PANEL_WIDTH_KEY, String(next));
    },
    [clamp],
  );

  // On show and on every window resize the width is fitted again, not stored.
  useLayoutEffect(() => {
    const refit = () => setWidth((current) => clamp(current));
    refit();
    window.addEventListener("resize", refit);
    return () => window.removeEventListener("resize", refit);
  }, [clamp]);

  const startDrag = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = widthRef.current;
    const body = document.body.style;
    const before = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    setDragging(true);
    const move = (moved: PointerEvent) => choose(startWidth + (startX - moved.clientX));
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      body.cursor = before.cursor;
      body.userSelect = before.userSelect;
      setDragging(false);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
  };

  // A drag that outlives the split (the screen changed) still lets go.
  useEffect(() => () => {
    document.body.style.cursor = "";
    document.body.style.userSelect = "";
  }, []);

  return (
    <div ref={split} className="resizable-split" data-testid="resizable-split">
      <div className="resizable-split__main">{main}</div>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={t("workspace.resizePanel")}
        aria-valuenow={width}
        aria-valuemin={PANEL_MIN_PX}
        title={t("workspace.resizeHint")}
        tabIndex={0}
        className={mergeClassNames("detail-resize-handle", dragging && "is-dragging")}
        onPointerDown={startDrag}
        onDoubleClick={() => choose(PANEL_DEFAULT_PX)}
        onKeyDown={(event) => {
          const next = keyedPanelWidth(event.key, event.shiftKey, widthRef.current, splitWidth());
          if (next === null) return;
          event.preventDefault();
          choose(next);
        }}
        data-testid="detail-resize-handle"
      >
        <span className="detail-resize-handle__grip" aria-hidden />
      </div>
      <div className="detail-panel-shell" style={{ width, flexBasis: width }} data-testid="detail-panel-shell">
        {panel}
      </div>
    </div>
  );
}
